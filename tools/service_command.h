// The start or stop command a tool sends to the service manager node of the
// target system.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/command.h"
#include "protocol/svcmgr.h"

namespace tool {

// The node `node` of the system at networkAddress: "TCP::sys1::SvcMgr".
inline std::string NodeAt(const std::string& networkAddress, const char* node) {
  return networkAddress + "::" + node;
}

class ServiceCommand : public messaging::Command {
 protected:
  // Addressed to the node `node` of the system at networkAddress, carrying
  // the base name and its zero byte as the one request parameter.
  ServiceCommand(uint32_t code, const char* networkAddress, const char* baseName,
                 const char* node = protocol::kSvcMgrNodeName);
};

}  // namespace tool
