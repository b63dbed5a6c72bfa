// The stop variant: svcdown.
#pragma once

#include <cstdint>

#include "service_command.h"
#include "tool_options.h"

namespace tool {

// The program's name in what it writes to standard error.
inline constexpr const char* kProgramName = "svcdown";
inline constexpr const char* kNodeName = protocol::kSvcDownToolNodeName;
inline constexpr uint32_t kCommandCode = protocol::kCommandStop;
inline constexpr uint32_t kMessageTextIds[7] = {100, 101, 102, 103, 104, 105, 106};
inline constexpr uint32_t kUsageTextIds[12] = {200, 201, 202, 203, 204, 205,
                                               206, 207, 208, 209, 210, 211};

class StopServiceCommand final : public ServiceCommand {
 public:
  StopServiceCommand(const char* networkAddress, const char* baseName)
      : ServiceCommand(kCommandCode, networkAddress, baseName) {}
};

using ToolCommand = StopServiceCommand;
using ToolOptions = SvcDownCmdLine;

// The options without which the main routine shows the usage.
inline bool RequiredOptionsGiven(const ToolOptions& options) {
  return options.NetworkAddress() != nullptr && options.BaseName() != nullptr;
}

}  // namespace tool
