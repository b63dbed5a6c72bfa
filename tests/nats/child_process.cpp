#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace nats_tests {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(5);

[[noreturn]] void Exec(const fs::path& program, const std::vector<std::string>& arguments,
                       const Environment& environment, const fs::path& directory, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  const int out = open((directory / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open((directory / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  if (chdir(directory.c_str()) != 0) _exit(127);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const Environment& environment, fs::path outputDirectory)
    : directory_(std::move(outputDirectory)), started_(Clock::now()) {
  fs::create_directories(directory_);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) Exec(program, arguments, environment, directory_, parent);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

Finished ChildProcess::Wait(std::chrono::milliseconds bound) {
  Finished result;
  if (pid_ <= 0) return result;
  const auto end = Clock::now() + bound;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(kPoll);
  }
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  } else if (done == pid_) {
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = -1;
  result.out = ReadText(directory_ / "out.txt");
  result.err = ReadText(directory_ / "err.txt");
  return result;
}

Finished ChildProcess::Terminate(std::chrono::milliseconds bound) {
  if (pid_ > 0) kill(pid_, SIGTERM);
  return Wait(bound);
}

Finished Run(const fs::path& program, const std::vector<std::string>& arguments,
             const Environment& environment, const fs::path& outputDirectory,
             std::chrono::milliseconds bound) {
  ChildProcess child(program, arguments, environment, outputDirectory);
  return child.Wait(bound);
}

bool WaitForFile(const fs::path& path, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (!fs::exists(path)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace nats_tests
