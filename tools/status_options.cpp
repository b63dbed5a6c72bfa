#include "status_options.h"

#include <charconv>
#include <cstring>

namespace tool {

SvcStatCmdLine::SvcStatCmdLine() : ToolCmdLine(DeferParse{}) { Initialize(); }

void SvcStatCmdLine::OnOption(const char* name, const char* value) {
  if (value != nullptr && cmdline::SameOptionName(name, "FLEET")) {
    fleetFile_ = value;
  } else if (value != nullptr && cmdline::SameOptionName(name, "WAIT")) {
    uint32_t milliseconds = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, milliseconds);
    waitInvalid_ =
        error != std::errc() || stop != end || milliseconds == 0 || milliseconds > kMaxWait;
    wait_ = waitInvalid_ ? std::nullopt : std::optional<uint32_t>(milliseconds);
  }
  ToolCmdLine::OnOption(name, value);
}

}  // namespace tool
