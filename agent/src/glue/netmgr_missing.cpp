// This agent was built without "NetMgr".
#include "netmgr_host.h"

namespace agent {

std::unique_ptr<NetMgrHost> StartNetMgr(const std::map<std::string, std::string>&) {
  return nullptr;
}

}  // namespace agent
