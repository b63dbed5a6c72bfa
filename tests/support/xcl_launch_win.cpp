// Running the launched program on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "xcl_launch.h"

namespace xcl_launch {

namespace {

// A program path with whitespace goes in quotation marks, as Windows writes
// it, so that it stays the command line's first word.
std::string ProgramWord(const std::string& program) {
  if (program.find_first_of(" \t") == std::string::npos) return program;
  return '"' + program + '"';
}

class ProcessHandles {
 public:
  ProcessHandles() = default;
  ProcessHandles(const ProcessHandles&) = delete;
  ProcessHandles& operator=(const ProcessHandles&) = delete;
  ~ProcessHandles() {
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  }

  PROCESS_INFORMATION info{};
};

}  // namespace

// The program runs on the launcher's own standard handles and environment.
int RunToEnd(const std::string& program, const std::string& argument) {
  std::string commandLine = ProgramWord(program) + ' ' + argument;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  ProcessHandles process;
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process.info)) {
    std::fprintf(stderr, "xcl_launch: cannot start %s (error %lu)\n", program.c_str(),
                 GetLastError());
    return kCannotStart;
  }
  DWORD exitCode = 0;
  if (WaitForSingleObject(process.info.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.info.hProcess, &exitCode)) {
    return kCannotStart;
  }
  return static_cast<int>(exitCode);
}

}  // namespace xcl_launch
