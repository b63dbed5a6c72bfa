/*
 * Forks a child that redirects its output to two files, applies the options and becomes the
 * program, while the parent waits and then reads the files back. Options are applied after the
 * fork, so the test process keeps its own environment, limits and directory.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "process_runner.h"

namespace testing_support {

namespace {

[[noreturn]] void ExecChild(const std::filesystem::path& program, const ProcessOptions& options,
                            const std::filesystem::path& outPath,
                            const std::filesystem::path& errPath) {
  // Opened before the directory change below, so a relative scratch path still resolves from the
  // test's own directory.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Any failed step before the program starts ends the child with 127, the code shells use for a
  // command not found.
  if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
  for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
  if (options.fileSizeLimit) {
    // A write past the limit then fails instead of ending the program.
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. It survives execv and also covers the redirected output
    // files.
    const rlimit limit{static_cast<rlim_t>(*options.fileSizeLimit), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  }
  if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
    _exit(127);
  }
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  // These pointers refer into words, which must not change from here until execv.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

ProcessResult RunProcess(const std::filesystem::path& program, const ProcessOptions& options,
                         const std::filesystem::path& scratchDirectory) {
  const auto outPath = scratchDirectory / "stdout.txt";
  const auto errPath = scratchDirectory / "stderr.txt";
  ProcessResult result;
  const pid_t child = ::fork();
  if (child == 0) ExecChild(program, options, outPath, errPath);
  // Without a child, the exit code stays -1 and both outputs stay empty.
  if (child < 0) return result;
  int status = 0;
  // Waits again if a signal interrupts the call.
  while (::waitpid(child, &status, 0) < 0) {
  }
  // Death by signal is reported as shells do: signal 11 gives 139.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

std::string TextModeOutput(const std::string& text) { return text; }

bool MessageBoxesAreCaptured() { return true; }

bool FileSizeLimitsApply() { return true; }

bool SystemNameFileFollowsTheDataDirectory() { return true; }

bool DevicesAndFifosExist() { return true; }

void MakeFifo(const std::filesystem::path& path) { mkfifo(path.c_str(), 0600); }

}  // namespace testing_support
