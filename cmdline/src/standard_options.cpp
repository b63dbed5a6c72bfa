// The options every program built on CmdLine accepts.
#include "cmdline/cmd_line.h"
#include "command_text.h"

namespace cmdline {

void CmdLine::OnOption(const char* name, const char* value) {
  struct TextOption {
    const char* name;
    Text CmdLine::*field;
    bool networkAddress;
  };
  static constexpr TextOption kTextOptions[] = {
      {"N", &CmdLine::networkAddress_, true},   {"N2", &CmdLine::networkAddress2_, true},
      {"N3", &CmdLine::networkAddress3_, true}, {"L", &CmdLine::optionL_, false},
      {"R", &CmdLine::optionR_, false},         {"S", &CmdLine::optionS_, false},
      {"UID", &CmdLine::optionUID_, false},     {"MN", &CmdLine::optionMN_, false},
      {"GN", &CmdLine::optionGN_, false},       {"NDP", &CmdLine::dataDir_, false},
  };

  // These two act with or without a value, whatever it says.
  if (SameOptionName(name, "INIT")) initFlag_ = 1;
  if (SameOptionName(name, "MANAGER")) managerFlag_ = 1;
  if (value == nullptr) return;

  for (const TextOption& option : kTextOptions) {
    if (!SameOptionName(name, option.name)) continue;
    // "NDP" is stored exactly as written: no separator, no probe.
    Text& field = this->*option.field;
    field = value;
    if (option.networkAddress) {
      detail::ApplyIpxFixUp(*field);
      networkGiven_ = 1;
    }
    return;
  }
}

}  // namespace cmdline
