/*
 * Runs a program in a forked process with its output sent to files, and ends it within a bound.
 * The constructor returns in the parent straight after the fork, while the child goes on to exec
 * the program or leaves with 127. Wait() and the destructor share pid_: whichever reaps the
 * process ends its use, and after Wait() further signals and waits find nothing to act on. Out()
 * and Err() reread the files on each call, so they work while the program still runs.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "agent_test_support.h"

namespace agent_test {

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::filesystem::path& directory, const Environment& environment)
    : directory_(directory) {
  std::filesystem::create_directories(directory);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const std::string out = (directory / "out.txt").string();
  const std::string err = (directory / "err.txt").string();
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ != 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal is armed only from prctl() on, so a parent that died between fork() and
  // prctl() would go unnoticed. A changed parent id reveals that case.
  if (getppid() != parent) _exit(127);
  for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int nullFd = open("/dev/null", O_RDONLY);
  if (outFd < 0 || errFd < 0 || nullFd < 0 || chdir(directory.c_str()) != 0) _exit(127);
  dup2(nullFd, 0);
  dup2(outFd, 1);
  dup2(errFd, 2);
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  execv(pointers[0], pointers.data());
  _exit(127);
}

Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void Child::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

int Child::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The process is reaped and its id may be reused, so the destructor must not signal it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Child::Out() const { return ReadText(directory_ / "out.txt"); }
std::string Child::Err() const { return ReadText(directory_ / "err.txt"); }

bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds bound) const {
  return WaitUntil([&] { return Err().find(text) != std::string::npos; }, bound);
}

}  // namespace agent_test
