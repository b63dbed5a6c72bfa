// The programs' start-up decisions: no service node, usage, and the texts
// they print, checked byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "program_fixture.h"

namespace testing_support {
namespace {

// Holds the lines that read the same for both programs up to the address line. That line names the
// variant's verb, so ExpectedUsage puts it between this text and kUsageTail.
const std::string kCommonUsage =
    "      where:\n"
    "  Network_Type    -  protocol to use to send message to system.\n";
const std::string kUsageTail =
    "  ServiceBase     -  name of service node base on remote system.\n"
    "  BATCH           -  runs with no output.\n"
    "  ?               -  displays help.\n\n"
    " for examples of Network_Type and Network_Address, use the Edit System\n"
    " function from the System Group window under the Fleetwatch\n"
    " service.\n\n"
    " When running in BATCH mode, the SystemName of the target system will be put\n"
    " in a file SYSNAME.OUT in the same directory as this program.\n";

// Builds the expected text from the variant's name and verb. The name "svcdown" gives SVCDOWN and
// any other name gives SVCUP, so a third program needs its own branch here before it can join
// RunSequenceTest.
std::string ExpectedUsage(const Variant& variant) {
  const bool stop = std::string(variant.name) == "svcdown";
  return std::string("\n\n") + (stop ? "SVCDOWN" : "SVCUP") +
         " /N:Network_Type::Network_Address /BASE:ServiceBase [/BATCH] [/?]\n" + kCommonUsage +
         "  Network_Address -  protocol specific address of the system to " + variant.verb +
         " the base.\n" + kUsageTail;
}

using RunSequenceTest = ProgramTest;

// The usage needs no library; a run that would send reports the missing
// node as always, and on standard error what is missing.
TEST_P(RunSequenceTest, WithoutTheLibraryUsageStillPrintsAndSendingReportsNoNode) {
  const auto program = Install(scratch_ / "nolib", false);
  // /BATCH by itself gives neither an address nor a base, so it counts as a request for the usage
  // and does not silence it.
  const std::vector<std::vector<std::string>> usage = {{}, {"/?"}, {"/BATCH"}};
  for (const auto& arguments : usage) {
    const ProcessResult result = Run(program, arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, TextModeOutput(ExpectedUsage(GetParam())));
    EXPECT_EQ(result.err, "");
  }
  // Both lines are complete commands, so they get past the usage and fail at the service node with
  // exit code 2 instead of 1. The second shows that /BATCH does not suppress this message.
  const std::vector<std::vector<std::string>> sending = {{"/N:TCP::sys1", "/BASE:B1"},
                                                         {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}};
  for (const auto& arguments : sending) {
    const ProcessResult result = Run(program, arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "Could not create service node!!");
    // Searched for rather than compared whole, so the rest of the error text may differ.
    EXPECT_NE(result.err.find("WTLIPC32.DLL could not be loaded"), std::string::npos) << result.err;
  }
}

TEST_P(RunSequenceTest, UsageIsPrintedByteForByteAndNothingIsSent) {
  const auto program = Install(scratch_ / "bin", true);
  const auto log = scratch_ / "ipc.log";
  WriteFile(scratch_ / "script.txt", "log " + log.string() + "\n");
  // Each line lacks /N: or /BASE:, or carries /? or /HELP. The last one has both values and
  // /BATCH, yet /HELP must still win over sending.
  const std::vector<std::vector<std::string>> commandLines = {
      {},
      {"/N:TCP::sys1"},
      {"/BASE:B1"},
      {"/N:TCP::sys1", "/BASE:B1", "/?"},
      {"/BATCH"},
      {"/N:TCP::sys1", "/BATCH"},
      {"/HELP", "/N:TCP::sys1", "/BASE:B1", "/BATCH"}};
  for (const auto& arguments : commandLines) {
    const ProcessResult result =
        Run(program, arguments, {{"WTLIPC_SCRIPT", (scratch_ / "script.txt").string()}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, TextModeOutput(ExpectedUsage(GetParam())));
    EXPECT_EQ(result.err, "");
    // Checked after each run, so a message that was sent is reported for the command line that
    // caused it. Other log entries are allowed.
    EXPECT_EQ(ReadFile(log).find("enqueue"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, RunSequenceTest, ::testing::Values(SvcDown(), SvcUp()),
                         Describe);

using UsageStartupTest = ProgramTest;

// Asking for the usage starts no messaging: the library, which opens its
// log when it starts, never does.
TEST_P(UsageStartupTest, UsageStartsNoMessaging) {
  const auto program = Install(scratch_ / "bin", true);
  // The existence of this file is the sign that the library started, so nothing else in the test
  // may create it.
  const auto log = scratch_ / "ipc.log";
  // Ticks that expire a time-out within milliseconds.
  WriteFile(scratch_ / "script.txt", "ticks 1 1000\n");
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"WTLIPC_SCRIPT", (scratch_ / "script.txt").string()}, {"WTLIPC_LOG", log.string()}};
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"/?"}, {"/N:TCP::sys1", "/BASE:B1", "/?"}, {}}) {
    const ProcessResult result = Run(program, arguments, environment);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(log))
        << "started for: " << ::testing::PrintToString(arguments);
  }
  // The same library starts, and writes its log, for a command.
  Run(program, {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, environment);
  // Proves that the environment does produce a log; without this the checks above would also pass
  // if the log setting had no effect. The command has to run last because its log stays and would
  // fail each later absence check.
  EXPECT_TRUE(std::filesystem::exists(log));
}

// SvcStat() can take part here because this suite compares no usage text, while ExpectedUsage
// knows two programs.
INSTANTIATE_TEST_SUITE_P(Programs, UsageStartupTest,
                         ::testing::Values(SvcDown(), SvcUp(), SvcStat()), Describe);

}  // namespace
}  // namespace testing_support
