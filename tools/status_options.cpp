#include "status_options.h"

#include <cstring>

#include "platform/parse_number.h"

namespace tool {

// Parsing waits for this body: during the base constructor a virtual call would not reach this
// class's OnOption, and its fields would not exist yet.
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
    wait_ = platform::ParseNumber<uint32_t>(value, 1, kMaxWait);
    // Set anew by each /WAIT, so the last one given decides.
    waitInvalid_ = !wait_;
  }
  cmdline::CmdLine::OnOption(name, value);
}

}  // namespace tool
