// The status variant: svcstat.
#pragma once

#include <cstdint>

#include "service_command.h"
#include "status_options.h"

namespace tool {

inline constexpr const char* kNodeName = protocol::kSvcStatToolNodeName;
inline constexpr const char* kProgramName = "svcstat";
inline constexpr uint32_t kCommandCode = protocol::kCommandStatusDetail;
// Slots 3 to 5 explain, below the table, a system that did not answer, a
// refusal and a malformed answer.
inline constexpr uint32_t kMessageTextIds[7] = {100, 101, 102, 410, 411, 412, 106};
inline constexpr uint32_t kUsageTextIds[13] = {400, 401, 201, 202, 402, 403, 404,
                                               405, 406, 206, 407, 408, 409};

// Asks the read-only node "SvcStat" of the target system, which answers
// observers too: the state, process ids and detail of one base (`code`
// kCommandStatus for an agent that does not know the detailed request).
class StatusServiceCommand final : public ServiceCommand {
 public:
  StatusServiceCommand(const char* networkAddress, const char* baseName,
                       uint32_t code = kCommandCode)
      : ServiceCommand(code, networkAddress, baseName, protocol::kSvcStatNodeName) {}
};

using ToolCommand = StatusServiceCommand;
using ToolOptions = SvcStatCmdLine;

// An address names one system; /FLEET names them all.
inline bool RequiredOptionsGiven(const ToolOptions& options) {
  return !options.WaitInvalid() &&
         (options.NetworkAddress() != nullptr || options.FleetFile() != nullptr);
}

}  // namespace tool
