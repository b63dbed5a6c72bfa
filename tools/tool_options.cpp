#include "tool_options.h"

namespace tool {

// The fields are set up before Initialize runs, so every option of the
// command line reaches OnOption below.
ToolCmdLine::ToolCmdLine() : cmdline::CmdLine(0) { Initialize(); }

void ToolCmdLine::SetSystemName(const char* name) {
  if (name == nullptr) {
    systemName_.reset();
  } else {
    systemName_ = name;
  }
}

void ToolCmdLine::OnOption(const char* name, const char* value) {
  if (value != nullptr) {
    if (cmdline::SameOptionName(name, "BASE")) baseName_ = value;
  } else if (name[0] == 'H' || name[0] == '?') {
    // Any name that begins with an upper-case H asks for help: /H, /HELP.
    helpRequested_ = 1;
  } else if (cmdline::SameOptionName(name, "BATCH")) {
    batchMode_ = 1;
  }
  cmdline::CmdLine::OnOption(name, value);
}

}  // namespace tool
