// Running the launched program on POSIX systems.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "xcl_launch.h"

namespace xcl_launch {

// The program's exit code, or 128 + the signal that ended it.
int RunToEnd(const std::string& programPath, const std::string& argument) {
  // The argument array needs writable characters, so both texts are copied.
  std::string program = programPath;
  std::string option = argument;
  char* arguments[] = {program.data(), option.data(), nullptr};
  pid_t child = 0;
  // Returns the error number itself instead of setting errno, and searches PATH for a name without
  // a slash.
  const int error = posix_spawnp(&child, program.c_str(), nullptr, nullptr, arguments, environ);
  if (error != 0) {
    std::fprintf(stderr, "xcl_launch: cannot start %s: %s\n", program.c_str(),
                 std::strerror(error));
    return kCannotStart;
  }
  int status = 0;
  // A signal handler can interrupt the wait with EINTR; the child is then still to be collected,
  // so the wait is repeated.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kCannotStart;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by SIGKILL, signal 9, gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kCannotStart;
}

}  // namespace xcl_launch
