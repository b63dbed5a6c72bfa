// The start or stop command a tool sends to the service manager node of the
// target system.
#pragma once

#include <cstdint>

#include "messaging/command.h"

namespace tool {

inline constexpr const char* kServiceManagerSuffix = "::SvcMgr";
inline constexpr uint32_t kServiceCommandTimeout = 10000;

class ServiceCommand : public messaging::Command {
 protected:
  // Addressed to the node "SvcMgr" of the system at networkAddress, carrying
  // the base name and its zero byte as the one request parameter.
  ServiceCommand(uint32_t code, const char* networkAddress, const char* baseName);
};

}  // namespace tool
