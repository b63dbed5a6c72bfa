// The options every program built on CmdLine accepts.
#include <iterator>

#include "cmdline/cmd_line.h"
#include "command_text.h"

namespace cmdline {

namespace {

// The options that take a value and store it.
constexpr const char* kValueOptions[] = {"N", "N2", "N3", "L", "R", "S", "UID", "MN", "GN", "NDP"};

bool IsFlagOption(const char* name) {
  return SameOptionName(name, "INIT") || SameOptionName(name, "MANAGER");
}

}  // namespace

bool CmdLine::IsStandardOption(const char* name, const char* value) {
  if (name == nullptr || IsFlagOption(name)) return name != nullptr;
  if (value == nullptr) return false;
  for (const char* option : kValueOptions) {
    if (SameOptionName(name, option)) return true;
  }
  return false;
}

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
  static_assert(std::size(kTextOptions) == std::size(kValueOptions));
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
