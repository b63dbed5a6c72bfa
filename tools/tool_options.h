// The tools' options: the base name, batch mode and help, on top of the
// standard options of CmdLine (the network address is option "N"), and the
// target's system name once it has been looked up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmdline/cmd_line.h"

namespace tool {

class ToolCmdLine : public cmdline::CmdLine {
 public:
  // Value of the last "BASE" option with a value; null without one.
  const char* BaseName() const { return TextOf(baseName_); }
  // Null until the system-name lookup has stored one.
  const char* SystemName() const { return TextOf(systemName_); }
  int HelpRequested() const { return helpRequested_; }
  int BatchMode() const { return batchMode_; }
  void SetSystemName(const char* name);
  // The tokens no handler acted on (unknown options, options without the
  // value they need or with one they take none of, plain words), as written
  // without their quotation marks, in text order.
  const std::vector<std::string>& Ignored() const { return ignored_; }

  void OnOption(const char* name, const char* value) override;

 protected:
  // Reads and parses the whole command line.
  ToolCmdLine();
  // For a class with options of its own: parses nothing; the derived class
  // sets up its fields and then calls Initialize, so that its override of
  // OnOption sees every option.
  struct DeferParse {};
  explicit ToolCmdLine(DeferParse) : cmdline::CmdLine(0) {}

 private:
  using Text = std::optional<std::string>;
  static const char* TextOf(const Text& text) { return text ? text->c_str() : nullptr; }
  // The token now being handled, its '/' or '-' included.
  std::string TokenText(const char* name, const char* value) const;

  Text baseName_;
  Text systemName_;
  int helpRequested_ = 0;
  int batchMode_ = 0;
  std::vector<std::string> ignored_;
};

// Each program names its own options class (svcstat's: status_options.h).
class SvcDownCmdLine final : public ToolCmdLine {
 public:
  SvcDownCmdLine() = default;
};

class SvcUpCmdLine final : public ToolCmdLine {
 public:
  SvcUpCmdLine() = default;
};

}  // namespace tool
