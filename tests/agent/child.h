// A program run as a process by the agent's tests: output into files of a
// directory of its own, signalled and waited for within a bound, killed when
// the object goes (and when the test process dies).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace agent_test {

using Environment = std::vector<std::pair<std::string, std::string>>;

class Child {
 public:
  // Runs in `directory` (created), output in its out.txt and err.txt;
  // `environment` is added to the test's own.
  Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
        const std::filesystem::path& directory, const Environment& environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;
  // The exit code, 128 + signal when killed by one, -1 when it did not end
  // within `bound` (it is killed then).
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(30));
  std::string Out() const;
  std::string Err() const;
  // Waits (bounded) until standard error holds `text`.
  bool WaitForErr(const std::string& text,
                  std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path directory_;
};

}  // namespace agent_test
