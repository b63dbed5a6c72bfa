#include "tool_options.h"

#include <string>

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
  bool used = IsStandardOption(name, value);
  if (value != nullptr) {
    if (cmdline::SameOptionName(name, "BASE")) {
      baseName_ = value;
      used = true;
    }
  } else if (name[0] == 'H' || name[0] == '?') {
    // Any name that begins with an upper-case H asks for help: /H, /HELP.
    helpRequested_ = 1;
    used = true;
  } else if (cmdline::SameOptionName(name, "BATCH")) {
    batchMode_ = 1;
    used = true;
  }
  if (!used) ignored_.push_back(TokenText(name, value));
  cmdline::CmdLine::OnOption(name, value);
}

std::string ToolCmdLine::TokenText(const char* name, const char* value) const {
  const char* start = TokenStart();
  const bool option = start != nullptr && (*start == '/' || *start == '-');
  if (!option) return value != nullptr ? value : "";
  std::string text = std::string(1, *start) + name;
  if (value != nullptr) text += std::string(":") + value;
  return text;
}

}  // namespace tool
