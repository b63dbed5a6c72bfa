// A CmdLine that writes down every OnOption call as "[name:value]", or
// "[name]" for a null value, and can stop parsing at a given option name.
#pragma once

#include <string>
#include <utility>

#include "cmdline/cmd_line.h"

class RecordingCmdLine : public cmdline::CmdLine {
 public:
  explicit RecordingCmdLine(int parseNow = 0, std::string stopAt = {})
      : cmdline::CmdLine(0), stopAt_(std::move(stopAt)) {
    if (parseNow != 0) Initialize();
  }

  void OnOption(const char* name, const char* value) override {
    calls += '[';
    calls += name;
    if (value != nullptr) {
      calls += ':';
      calls += value;
    }
    calls += ']';
    tokenStarts += TokenStart() != nullptr ? *TokenStart() : '?';
    if (!stopAt_.empty() && stopAt_ == name) SetStopParsing(1);
    cmdline::CmdLine::OnOption(name, value);
  }

  std::string calls;
  // The first character of each raw token, one per call.
  std::string tokenStarts;

 private:
  std::string stopAt_;
};
