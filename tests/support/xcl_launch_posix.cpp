// xcl_launch <program> <text...>
// Joins the texts by single blanks, adds the result as a global atom, runs
// the program with the single argument "/XCL:<atom>", deletes the atom and
// exits with the program's exit code.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// Exit codes of the launcher's own failures, apart from the program's usual ones.
constexpr int kUsageError = 125;
constexpr int kCannotStart = 127;

std::string JoinTexts(int argc, char** argv) {
  std::string text;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) text += ' ';
    text += argv[i];
  }
  return text;
}

// The program's exit code, or 128 + the signal that ended it.
int RunToEnd(char* program, const std::string& argument) {
  std::string option = argument;
  char* arguments[] = {program, option.data(), nullptr};
  pid_t child = 0;
  const int error = posix_spawnp(&child, program, nullptr, nullptr, arguments, environ);
  if (error != 0) {
    std::fprintf(stderr, "xcl_launch: cannot start %s: %s\n", program, std::strerror(error));
    return kCannotStart;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kCannotStart;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kCannotStart;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: xcl_launch <program> <text...>\n", stderr);
    return kUsageError;
  }
  const std::string text = JoinTexts(argc, argv);
  const uint16_t atom = platform::AddGlobalAtom(text.c_str());
  if (atom == 0) {
    std::fputs("xcl_launch: the text cannot be added as a global atom (1 to 255 characters)\n",
               stderr);
    return kUsageError;
  }
  const int exitCode = RunToEnd(argv[1], "/XCL:" + std::to_string(atom));
  platform::DeleteGlobalAtom(atom);
  return exitCode;
}
