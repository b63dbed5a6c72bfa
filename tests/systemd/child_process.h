// A helper daemon that a test starts and that never outlives it: stopped with
// TERM, then KILL, and reaped when the object goes, and killed by the kernel
// if the test process dies first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace systemd_test {

class ChildProcess {
 public:
  // Runs `argv` (argv[0] a path) with `environment` ("NAME=value") added to
  // the test's own. Standard output goes to `outputFd`, standard error to
  // `errorFd`; -1 keeps the test's own.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               int outputFd, int errorFd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // Whether the process has not ended yet (reaps it if it has).
  bool Running();
  void Stop();

 private:
  bool WaitForExit(int milliseconds);

  pid_t pid_ = -1;
};

}  // namespace systemd_test
