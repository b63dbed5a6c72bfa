#include "service_command.h"

#include <cstring>
#include <string>

namespace tool {

ServiceCommand::ServiceCommand(uint32_t code, const char* networkAddress, const char* baseName,
                               const char* node)
    : messaging::Command(code) {
  // Built without a fixed-size buffer: an address is never cut, since a cut
  // address could name another system.
  const std::string destination = NodeAt(networkAddress, node);
  SetDestination(destination.c_str());
  AddRequestParamCopy(baseName, static_cast<uint32_t>(std::strlen(baseName) + 1));
  SetTimeout(protocol::kToolsReplyWaitMs);
}

}  // namespace tool
