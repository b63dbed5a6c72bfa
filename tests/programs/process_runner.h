// Runs a program as a separate process, the way a user or a script does, and
// collects its exit code and output.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> arguments;
  // Added to (or replacing in) the test's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path workingDirectory;  // empty: the test's own
  // The largest file the program may write, in bytes; a write past it fails
  // (where FileSizeLimitsApply).
  std::optional<unsigned long long> fileSizeLimit;
};

// The whole file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard output and error go to files in scratchDirectory.
ProcessResult RunProcess(const std::filesystem::path& program, const ProcessOptions& options,
                         const std::filesystem::path& scratchDirectory);

// The bytes a program's text written to standard output becomes: on Windows
// the C runtime's text mode writes each line feed as CR LF.
std::string TextModeOutput(const std::string& text);

// Whether a run's message boxes can be checked: the Linux build writes them to
// standard error, while on Windows they are real modal boxes that need a
// display and a person to close them.
bool MessageBoxesAreCaptured();

// Whether ProcessOptions::fileSizeLimit is applied on this platform.
bool FileSizeLimitsApply();

// Whether a batch run writes SYSNAME.OUT into a data directory named with
// TALVEN_DATA_DIR or /NDP (Linux) rather than beside the program (Windows).
bool SystemNameFileFollowsTheDataDirectory();

// Whether /dev/zero and FIFOs exist for a program to be given (Linux).
bool DevicesAndFifosExist();
// Makes a FIFO at `path` where they exist.
void MakeFifo(const std::filesystem::path& path);

}  // namespace testing_support
