// "NetMgr", built in.
#include "netmgr_host.h"
#include "netmgr_node.h"

namespace agent {
namespace {

// Owns the node and forwards to it, so destroying the host destroys the node too.
class LinkedNetMgr : public NetMgrHost {
 public:
  explicit LinkedNetMgr(const std::map<std::string, std::string>& names)
      : node_(NetMgrSettings{names}) {}
  bool Registered() const override { return node_.IsRegistered() != 0; }
  void Reload(const std::map<std::string, std::string>& names) override {
    node_.Reload(NetMgrSettings{names});
  }

 private:
  messaging::Registered<NetMgrNode> node_;
};

}  // namespace

// Never null here: a failed allocation throws, and null is kept for an agent built without the
// node.
std::unique_ptr<NetMgrHost> StartNetMgr(const std::map<std::string, std::string>& names) {
  return std::make_unique<LinkedNetMgr>(names);
}

}  // namespace agent
