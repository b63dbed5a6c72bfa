/*
 * Starts a program with fork and execve and looks after it until it is reaped. The methods meet in
 * pid_: Running polls the child and sets it to -1 once the child is gone, and Stop and WaitForExit
 * build on that poll. A program that cannot be executed shows as a child that soon ends with code
 * 127, not as a failure of the constructor.
 */
#include "child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace systemd_test {
namespace {

// The environment of the test, with each of `added` replacing a variable of
// the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& added) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    // The name keeps its equals sign, so PATH= is not taken as replaced by an added PATHEXT=x.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    bool replaced = false;
    for (const std::string& next : added) replaced = replaced || next.starts_with(name);
    if (!replaced) merged.push_back(variable);
  }
  merged.insert(merged.end(), added.begin(), added.end());
  return merged;
}

// The pointers lead into the given strings, which must stay alive and unchanged until execve. The
// closing null pointer marks the end of the list for it.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, int outputFd, int errorFd) {
  std::vector<std::string> arguments = argv;
  std::vector<std::string> variables = MergedEnvironment(environment);
  // Built before the fork: the child only makes async-signal-safe calls.
  std::vector<char*> argPointers = Pointers(arguments);
  std::vector<char*> envPointers = Pointers(variables);
  const pid_t parent = getpid();
  pid_ = fork();
  // The parent leaves here, also when fork failed and pid_ is -1; the child goes on and never
  // returns from the constructor.
  if (pid_ != 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (outputFd >= 0) dup2(outputFd, STDOUT_FILENO);
  if (errorFd >= 0) dup2(errorFd, STDERR_FILENO);
  execve(argPointers[0], argPointers.data(), envPointers.data());
  _exit(127);
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Only 0 means still running. Otherwise pid_ is cleared, so a later kill cannot reach another
  // process that was given the same id.
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void ChildProcess::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  if (WaitForExit(5000)) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool ChildProcess::WaitForExit(int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (!Running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, since the child may have ended during the final pause.
  return !Running();
}

}  // namespace systemd_test
