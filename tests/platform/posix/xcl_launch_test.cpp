/*
 * Starts the launcher as a real child process, with the echo program as the program it is to run,
 * and judges the result from outside. RunProgram returns the text that came through a pipe
 * together with the exit code. The main test takes the atom's number out of that text, then asks
 * the atom table of its own process about the same number.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

struct ProgramRun {
  // Stays -1 when the pipe or the spawn fails, or when a signal ends the child.
  int exitCode = -1;
  std::string output;
};

// Runs the program with these arguments and collects its standard output.
ProgramRun RunProgram(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before the loop: while it is open, read would block
  // instead of reporting the end of the output.
  close(pipeEnds[1]);
  ProgramRun run;
  std::array<char, 4096> chunk{};
  ssize_t got;
  while ((got = read(pipeEnds[0], chunk.data(), chunk.size())) > 0) {
    run.output.append(chunk.data(), static_cast<size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  return run;
}

// The launcher hands the joined text over in an atom, passes the program's
// exit code on, and deletes the atom afterwards.
TEST(XclLaunchTest, HandsTheTextOverInAnAtom) {
  const ProgramRun run = RunProgram({XCL_LAUNCH_PATH, XCL_ECHO_PATH, "prog /N:x", "/BASE:y"});
  EXPECT_EQ(run.exitCode, 7);

  const std::string prefix = std::string(XCL_ECHO_PATH) + " /XCL:";
  ASSERT_EQ(run.output.compare(0, prefix.size(), prefix), 0) << run.output;
  // The echoed command line ends at the first line feed. With "/XCL:49152" before it, the atom is
  // 49152, which is 0xC000, the lowest number a string atom can have.
  const size_t lineEnd = run.output.find('\n');
  ASSERT_NE(lineEnd, std::string::npos);
  const unsigned long atom = std::stoul(run.output.substr(prefix.size(), lineEnd - prefix.size()));
  EXPECT_GE(atom, 0xC000u);
  EXPECT_EQ(run.output.substr(lineEnd + 1), "prog /N:x /BASE:y\n");

  char buffer[64];
  EXPECT_EQ(platform::GlobalAtomName(static_cast<uint16_t>(atom), buffer, sizeof buffer), 0u);
}

TEST(XclLaunchTest, RefusesAMissingText) {
  EXPECT_NE(RunProgram({XCL_LAUNCH_PATH, XCL_ECHO_PATH}).exitCode, 0);
}

}  // namespace
