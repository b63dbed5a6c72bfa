// The start variant: svcup.
#pragma once

#include <cstdint>

#include "service_command.h"
#include "tool_options.h"

namespace tool {

// The program's name in what it writes to standard error.
inline constexpr const char* kProgramName = "svcup";
inline constexpr const char* kNodeName = protocol::kSvcUpToolNodeName;
inline constexpr uint32_t kCommandCode = protocol::kCommandStart;
inline constexpr uint32_t kMessageTextIds[7] = {100, 101, 102, 300, 301, 302, 106};
inline constexpr uint32_t kUsageTextIds[12] = {303, 201, 202, 304, 204, 205,
                                               206, 207, 208, 209, 210, 211};

class StartServiceCommand final : public ServiceCommand {
 public:
  StartServiceCommand(const char* networkAddress, const char* baseName)
      : ServiceCommand(kCommandCode, networkAddress, baseName) {}
};

using ToolCommand = StartServiceCommand;
using ToolOptions = SvcUpCmdLine;

// The options without which the main routine shows the usage.
inline bool RequiredOptionsGiven(const ToolOptions& options) {
  return options.NetworkAddress() != nullptr && options.BaseName() != nullptr;
}

}  // namespace tool
