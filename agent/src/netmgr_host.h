// The "NetMgr" node as the agent's main loop sees it: started with the
// static name table and given a new one on reload.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace agent {

class NetMgrHost {
 public:
  virtual ~NetMgrHost() = default;
  virtual bool Registered() const = 0;
  virtual void Reload(const std::map<std::string, std::string>& names) = 0;
};

// Null when this agent was built without "NetMgr".
std::unique_ptr<NetMgrHost> StartNetMgr(const std::map<std::string, std::string>& names);

}  // namespace agent
