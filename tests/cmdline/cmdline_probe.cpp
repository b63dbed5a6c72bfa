// Reads its own command line like a program built on CmdLine and reports
// what it found, one "key=value" line each, a null text as "(null)".
#include <cstdio>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "recording_cmd_line.h"

namespace {

void Report(const char* key, const char* text) {
  std::printf("%s=%s\n", key, text != nullptr ? text : "(null)");
}

}  // namespace

int main() {
  const RecordingCmdLine line(1);
  Report("calls", line.calls.c_str());
  Report("args", line.ArgumentText());
  Report("work", line.WorkingDir());
  Report("program", line.ProgramDir());
  Report("data", line.DataDir());
  Report("usable", std::to_string(line.DataDirUsable()).c_str());
  Report("responseError", std::to_string(line.ResponseFileError()).c_str());
  const std::optional<std::string> current = platform::CurrentDirectory();
  Report("cwd", current ? current->c_str() : nullptr);
  return 0;
}
