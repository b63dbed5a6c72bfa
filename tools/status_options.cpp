#include "status_options.h"

#include <charconv>
#include <cstring>

namespace tool {

SvcStatCmdLine::SvcStatCmdLine() : ToolCmdLine(DeferParse{}) { Initialize(); }

void SvcStatCmdLine::OnOption(const char* name, const char* value) {
  if (value == nullptr ||
      (!cmdline::SameOptionName(name, "FLEET") && !cmdline::SameOptionName(name, "WAIT"))) {
    ToolCmdLine::OnOption(name, value);  // the common options, and what is ignored
    return;
  }
  if (cmdline::SameOptionName(name, "FLEET")) {
    fleetFile_ = value;
  } else {
    uint32_t milliseconds = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, milliseconds);
    waitInvalid_ =
        error != std::errc() || stop != end || milliseconds == 0 || milliseconds > kMaxWait;
    wait_ = waitInvalid_ ? std::nullopt : std::optional<uint32_t>(milliseconds);
  }
  cmdline::CmdLine::OnOption(name, value);
}

}  // namespace tool
