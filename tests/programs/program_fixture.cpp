/*
 * Gives each test a fresh scratch directory, copies the program under test into a directory the
 * test picks, and runs it with the fixture's current settings. The variant parameter decides which
 * program is copied. Install's returned path is what a test would hand to Run.
 */
#include "program_fixture.h"

#include <fstream>
#include <random>

namespace testing_support {

namespace fs = std::filesystem;

const Variant& SvcDown() {
  // Built on first call and kept until exit, so the returned reference stays valid.
  static const Variant variant{"svcdown", SVCDOWN_PATH, "SvcDownBatch", "stop"};
  return variant;
}

const Variant& SvcUp() {
  static const Variant variant{"svcup", SVCUP_PATH, "SvcUpBatch", "start"};
  return variant;
}

const Variant& SvcStat() {
  static const Variant variant{"svcstat", SVCSTAT_PATH, "SvcStatBatch", "report"};
  return variant;
}

// GoogleTest finds this overload through the namespace of Variant.
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

// The result becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string Describe(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

void ProgramTest::SetUp() {
  // Two random numbers keep test processes running at the same time out of each other's
  // directories.
  std::random_device random;
  scratch_ = fs::temp_directory_path() /
             ("talven-programs-" + std::to_string(random()) + "-" + std::to_string(random()));
  fs::create_directories(scratch_);
}

void ProgramTest::TearDown() {
  // Taking an error code keeps a failed removal from throwing and failing the test.
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

fs::path ProgramTest::Install(const fs::path& directory, bool withLibrary) const {
  fs::create_directories(directory);
  const fs::path program = directory / fs::path(GetParam().programPath).filename();
  // Overwriting lets a test install twice into one directory.
  fs::copy_file(GetParam().programPath, program, fs::copy_options::overwrite_existing);
  if (withLibrary) {
    fs::copy_file(IPC_LIBRARY_PATH, directory / fs::path(IPC_LIBRARY_PATH).filename(),
                  fs::copy_options::overwrite_existing);
  }
  return program;
}

ProcessResult ProgramTest::Run(const fs::path& program, std::vector<std::string> arguments,
                               std::vector<std::pair<std::string, std::string>> environment,
                               const fs::path& workingDirectory) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.workingDirectory = workingDirectory;
  options.fileSizeLimit = fileSizeLimit_;
  // Each run reuses the same output files in scratch_, but earlier results hold their own copies
  // of the text.
  return RunProcess(program, options, scratch_);
}

void WriteFile(const fs::path& path, const std::string& text) {
  // Binary mode keeps line feeds as given on every platform.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace testing_support
