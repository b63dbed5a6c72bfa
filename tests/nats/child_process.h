// Programs run as processes for the NATS tests: started with their own
// environment and output files, waited for within a bound (killed past it),
// and never left running by the test that started them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nats_tests {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Finished {
  int exitCode = -1;  // 128 + signal when killed; -1 when it did not end in time
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

class ChildProcess {
 public:
  // Output goes to out.txt and err.txt in `outputDirectory`, which is
  // created; the process also runs there.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const Environment& environment, std::filesystem::path outputDirectory);
  ~ChildProcess();  // SIGKILL and reap when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the end at most `bound`; past it the process is killed.
  Finished Wait(std::chrono::milliseconds bound = std::chrono::seconds(30));
  // SIGTERM, then Wait.
  Finished Terminate(std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path directory_;
  std::chrono::steady_clock::time_point started_;
};

// Runs a program to its end (bounded).
Finished Run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const Environment& environment, const std::filesystem::path& outputDirectory,
             std::chrono::milliseconds bound = std::chrono::seconds(30));

// Waits until the file exists, at most `bound`.
bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds bound);

std::string ReadText(const std::filesystem::path& path);

}  // namespace nats_tests
