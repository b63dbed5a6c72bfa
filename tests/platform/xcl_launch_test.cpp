/*
 * Runs the launcher through the shared process runner and checks both what the echo program
 * received and the exit codes the launcher gives for its own failures. Each test gets a new
 * scratch directory, which is handed to the runner and removed afterwards. The output is split
 * into lines without their line ends, so the same expectations hold on Windows and elsewhere.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "process_runner.h"

namespace {

namespace fs = std::filesystem;

// The launcher runs as a separate process; its output lands in a directory
// of the test's own.
class XclLaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's
    // directories.
    scratch_ = fs::temp_directory_path() / ("talven-xcl-" + std::to_string(std::random_device{}()));
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    // With an error code, a removal that fails does not throw out of the teardown.
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  testing_support::ProcessResult Launch(std::vector<std::string> arguments) const {
    testing_support::ProcessOptions options;
    options.arguments = std::move(arguments);
    return testing_support::RunProcess(XCL_LAUNCH_PATH, options, scratch_);
  }

  fs::path scratch_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Windows text output ends its lines with "\r\n", and getline takes away just the "\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The launcher hands the joined text over in an atom, passes the program's
// exit code on, and deletes the atom afterwards.
TEST_F(XclLaunchTest, HandsTheTextOverInAnAtom) {
  // The two texts are joined with one blank, and the blank inside the second one must survive.
  const auto run = Launch({XCL_ECHO_PATH, "xcl_echo /N:x", "/BASE:launch test"});
  EXPECT_EQ(run.exitCode, 7) << run.err;

  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  const std::string prefix = std::string(XCL_ECHO_PATH) + " /XCL:";
  ASSERT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << lines[0];
  const unsigned long atom = std::stoul(lines[0].substr(prefix.size()));
  EXPECT_GE(atom, 0xC000u);
  EXPECT_EQ(lines[1], "xcl_echo /N:x /BASE:launch test");

  char buffer[64];
  EXPECT_EQ(platform::GlobalAtomName(static_cast<uint16_t>(atom), buffer, sizeof buffer), 0u);
}

TEST_F(XclLaunchTest, FailuresOfItsOwnHaveCodesOfTheirOwn) {
  // No text at all and a text of 256 characters, one more than a string atom can hold, both give
  // 125; a program that does not exist gives 127.
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {{XCL_ECHO_PATH}, 125},
      {{XCL_ECHO_PATH, std::string(256, 't')}, 125},
      {{(scratch_ / "missing program").string(), "text"}, 127},
  };
  for (const auto& each : cases) {
    const auto run = Launch(each.arguments);
    EXPECT_EQ(run.exitCode, each.exitCode) << each.arguments[0];
    // Empty output shows that the echo program did not get to print.
    EXPECT_EQ(run.out, "") << each.arguments[0];
  }
}

}  // namespace
