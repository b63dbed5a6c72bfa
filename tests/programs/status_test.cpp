// svcstat as a process against the scriptable messaging library, which
// stands in for "NetMgr" and the read-only "SvcStat" of the target system:
// every reply is read byte by byte, and a malformed one is reported as such.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

const std::string kNetMgrKnowsSys1 =
    "answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 \"SYS1\\0\"\n";

struct StatusCase {
  const char* name;
  const char* rules;
  bool wholeSystem;  // no /BASE: the list of every base
  int exitCode;
  const char* batchOutput;
};

// Detail records: phase, wanted, restarts, since, exit kind, status or
// signal, when, result length and result. Failed, wanted running, 3 restarts
// since 1700000000, last exit status 1 at 1700000005; running after signal 9
// with the unit result "signal".
#define DETAIL_TAIL "000000020000000300000000f1536500000000010000000100000005f153650000000000000000"
#define DETAIL_FAILED "05" DETAIL_TAIL
#define DETAIL_STOPPED \
  "01000000010000000000000000000000000000000000000000000000000000000000000000000000"
#define DETAIL_SIGNALED_HEAD \
  "02000000020000000100000000f1536500000000020000000900000005f1536500000000"
#define DETAIL_SIGNALED DETAIL_SIGNALED_HEAD "060000007369676e616c"
#define DETAIL_SIGNALED_CUT DETAIL_SIGNALED_HEAD "070000007369676e616c"

// State 1 (running), processes 1234 and 4321; a list record adds the count
// and the name. Agents that do not know the detailed requests answer them 6
// (unknown command), and svcstat asks again with the plain ones.
const StatusCase kCases[] = {
    {"RunningBase", "answer SvcStat 0x103 0 param hex:01000000 param hex:d2040000e1100000", false,
     0, "SYS1\tB1\trunning\t1234,4321\t-\t-\t-\t-\t-\n"},
    {"StoppedBase", "answer SvcStat 0x103 0 param hex:00000000 param hex:", false, 6,
     "SYS1\tB1\tstopped\t\t-\t-\t-\t-\t-\n"},
    {"UnknownBase", "answer SvcStat 0x103 2", false, 5,
     "SYS1\tB1\tunknown-base\t\t-\t-\t-\t-\t-\n"},
    {"OtherRefusal", "answer SvcStat 0x103 1", false, 5, "SYS1\tB1\trefused\t\t-\t-\t-\t-\t-\n"},
    {"NoReply", "silent SvcStat 0x103", false, 4, "SYS1\tB1\tno-answer\t\t-\t-\t-\t-\t-\n"},
    {"StateCut", "answer SvcStat 0x103 0 param hex:010000 param hex:", false, 5,
     "SYS1\tB1\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"StateOutOfRange", "answer SvcStat 0x103 0 param hex:03000000 param hex:", false, 5,
     "SYS1\tB1\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"PidCut", "answer SvcStat 0x103 0 param hex:01000000 param hex:d2040000e1", false, 5,
     "SYS1\tB1\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"NoPidParam", "answer SvcStat 0x103 0 param hex:01000000", false, 5,
     "SYS1\tB1\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"List",
     "answer SvcStat 0x105 0 param hex:02000000 \"SYS9\" param hex:0100000001000000d2040000 "
     "\"web\" param hex:0300000000000000 \"a\\tb\\\\\"",
     true, 6,
     "SYS9\tweb\trunning\t1234\t-\t-\t-\t-\t-\nSYS9\ta\\x09b\\x5C\tbusy\t\t-\t-\t-\t-\t-\n"},
    {"ListWithoutNameUsesTheLookedUpOne",
     "answer SvcStat 0x105 0 param hex:01000000 param hex:0100000000000000 \"web\"", true, 0,
     "SYS1\tweb\trunning\t\t-\t-\t-\t-\t-\n"},
    {"ListOfNoBase", "answer SvcStat 0x105 0 param hex:00000000", true, 0, ""},
    {"ListCutShort", "answer SvcStat 0x105 0 param hex:03000000 param hex:0000000000000000 \"x\"",
     true, 5, "SYS1\tx\tstopped\t\t-\t-\t-\t-\t-\nSYS1\t+2\ttruncated\t\t-\t-\t-\t-\t-\n"},
    {"ListLongerThanItsCount",
     "answer SvcStat 0x105 0 param hex:00000000 param hex:0000000000000000 \"x\"", true, 5,
     "SYS1\t\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"ListPidCountPastTheRecord",
     "answer SvcStat 0x105 0 param hex:01000000 param hex:01000000ffffffff \"x\"", true, 5,
     "SYS1\t\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"ListNameWithZeroByte",
     "answer SvcStat 0x105 0 param hex:01000000 param hex:0000000000000000 \"a\\0b\"", true, 5,
     "SYS1\t\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"ListEmptyName", "answer SvcStat 0x105 0 param hex:01000000 param hex:0000000000000000", true,
     5, "SYS1\t\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"ListRecordCut", "answer SvcStat 0x105 0 param hex:01000000 param hex:01000000", true, 5,
     "SYS1\t\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"ListHeaderCut", "answer SvcStat 0x105 0 param hex:0100", true, 5,
     "SYS1\t\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"ListRefused", "answer SvcStat 0x105 6", true, 5, "SYS1\t\trefused\t\t-\t-\t-\t-\t-\n"},
    // An agent that knows the detailed requests: the record of kFailed or
    // kRunningAfterSignal before the plain reply's fields.
    {"FailedBase", "answer SvcStat 0x106 0 param hex:00000000 param hex: param hex:" DETAIL_FAILED,
     false, 7, "SYS1\tB1\tstopped\t\tfailed\t1700000000\t3\texit:1@1700000005\trunning\n"},
    {"RunningAfterASignalWithAUnitResult",
     "answer SvcStat 0x106 0 param hex:01000000 param hex:d2040000 param hex:" DETAIL_SIGNALED,
     false, 0,
     "SYS1\tB1\trunning\t1234\trunning\t1700000000\t1\tsignal:9@1700000005/signal\trunning\n"},
    {"DetailPhaseOutOfRange",
     "answer SvcStat 0x106 0 param hex:00000000 param hex: param hex:06" DETAIL_TAIL, false, 5,
     "SYS1\tB1\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"DetailLongerThanItsRecord",
     "answer SvcStat 0x106 0 param hex:00000000 param hex: param hex:" DETAIL_FAILED "00", false, 5,
     "SYS1\tB1\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"DetailResultPastItsEnd",
     "answer SvcStat 0x106 0 param hex:01000000 param hex:d2040000 param hex:" DETAIL_SIGNALED_CUT,
     false, 5, "SYS1\tB1\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"DetailMissing", "answer SvcStat 0x106 0 param hex:00000000 param hex:", false, 5,
     "SYS1\tB1\tbad-reply\t\t-\t-\t-\t-\t-\n"},
    {"DetailedRequestRefusedIsNotAskedAgain", "answer SvcStat 0x106 10", false, 5,
     "SYS1\tB1\trefused\t\t-\t-\t-\t-\t-\n"},
    {"DetailedListFailedOutranksStopped",
     "answer SvcStat 0x107 0 param hex:02000000 \"SYS9\" param hex:" DETAIL_FAILED
     "0000000000000000 \"web\" param hex:" DETAIL_STOPPED "0000000000000000 \"db\"",
     true, 7,
     "SYS9\tweb\tstopped\t\tfailed\t1700000000\t3\texit:1@1700000005\trunning\n"
     "SYS9\tdb\tstopped\t\tstopped\t-\t0\t-\tstopped\n"},
    {"DetailedListRecordWithoutItsName",
     "answer SvcStat 0x107 0 param hex:01000000 param hex:" DETAIL_FAILED, true, 5,
     "SYS1\t\tbad-reply\t\t-\t-\t-\t-\t-\n"},
};

// After a case's rules: what an agent before the detailed requests answers.
const std::string kOlderAgent = "answer SvcStat 0x106 6\nanswer SvcStat 0x107 6\n";

class StatusTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    program_ = Install(scratch_ / "bin", true);
  }

  // Runs svcstat with the rules, in the scratch directory; ticks expire a
  // time-out within milliseconds.
  ProcessResult RunWith(const std::string& rules, std::vector<std::string> arguments) {
    WriteFile(scratch_ / "run.script",
              "ticks 1 1000\n" + kNetMgrKnowsSys1 + rules + "\n" + kOlderAgent);
    ProcessResult result = Run(program_, std::move(arguments),
                               {{"WTLIPC_SCRIPT", (scratch_ / "run.script").string()}}, scratch_);
    // Standard output is a text stream: line ends are the platform's.
    std::erase(result.out, '\r');
    std::erase(result.err, '\r');
    return result;
  }

  fs::path program_;
};

TEST_P(StatusTest, ReadsEveryReplyByteByByteAndGivesItsExitCode) {
  for (const StatusCase& c : kCases) {
    std::vector<std::string> arguments = {"/N:TCP::sys1", "/BATCH"};
    if (!c.wholeSystem) arguments.push_back("/BASE:B1");
    const ProcessResult result = RunWith(c.rules, arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out, c.batchOutput) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

TEST_P(StatusTest, InteractivelyShowsATableAndExplainsWhatHasNoState) {
  const ProcessResult running = RunWith(kCases[0].rules, {"/N:TCP::sys1", "/BASE:B1"});
  EXPECT_EQ(running.exitCode, 0);
  EXPECT_EQ(running.out,
            "SYSTEM  BASE  STATE    PHASE  SINCE  RESTARTS  LAST-EXIT  WANTED  PROCESSES\n"
            "SYS1    B1    running  -      -      -         -          -       1234 4321\n");
  EXPECT_EQ(running.err, "");

  const ProcessResult silent = RunWith("silent SvcStat 0x105", {"/N:TCP::sys1"});
  EXPECT_EQ(silent.exitCode, 4);
  EXPECT_EQ(silent.out,
            "SYSTEM  BASE  STATE      PHASE  SINCE  RESTARTS  LAST-EXIT  WANTED  PROCESSES\n"
            "SYS1    -     no-answer  -      -      -         -          -\n");
  EXPECT_EQ(silent.err,
            "Communication or security failure asking every base on SYS1, rc = FFFF0002\n");
}

TEST_P(StatusTest, AFleetRunListsEverySystemInFileOrderAndThoseThatDidNotAnswer) {
  WriteFile(scratch_ / "fleet.txt",
            "# two that answer, one silent, one refusing\nTCP::a\n  TCP::b \n\nTCP::c\r\nTCP::d\n");
  const std::string rules =
      // a knows the detailed list, the others are asked again with the plain one
      "answer TCP::a::SvcStat 0x107 0 param hex:01000000 \"A\" param hex:" DETAIL_SIGNALED
      "0100000000000000 \"x\"\n"
      "silent TCP::b::SvcStat 0x105\n"
      "answer TCP::c::SvcStat 0x105 0 param hex:00000000 \"C\"\n"
      "answer TCP::d::SvcStat 0x105 5\n";
  const ProcessResult result = RunWith(rules, {"/FLEET:fleet.txt", "/BATCH"});
  EXPECT_EQ(result.exitCode, 4) << result.err;
  EXPECT_EQ(result.out,
            "A\tx\trunning\t\trunning\t1700000000\t1\tsignal:9@1700000005/signal\trunning\n"
            "TCP::b\t\tno-answer\t\t-\t-\t-\t-\t-\n"
            "TCP::d\t\trefused\t\t-\t-\t-\t-\t-\n");

  // Empty, naming no system, a zero byte in an address.
  for (const std::string& bad :
       {std::string(), std::string("# nothing\n"), std::string("TCP::a\0b\n", 9)}) {
    WriteFile(scratch_ / "fleet.txt", bad);
    const ProcessResult refused = RunWith(rules, {"/FLEET:fleet.txt", "/BATCH"});
    EXPECT_EQ(refused.exitCode, 1) << bad;
    EXPECT_NE(refused.err.find("fleet.txt"), std::string::npos) << refused.err;
  }
}

// A fleet file is read only when it is a regular file within 1 MiB: a
// device or a FIFO in its place is refused at once, neither read without end
// nor waited on.
TEST_P(StatusTest, AFleetFileThatIsNoSmallRegularFileIsRefused) {
  WriteFile(scratch_ / "large.txt", std::string((1 << 20) + 1, '#'));
  std::vector<std::pair<std::string, std::string>> cases = {
      {"large.txt", "large.txt: the fleet file is larger than 1 MiB"},
      {"missing.txt", "missing.txt: cannot read the fleet file: "},
  };
  if (DevicesAndFifosExist()) {
    MakeFifo(scratch_ / "fifo.txt");
    cases.push_back({"/dev/zero", "/dev/zero: the fleet file is not a regular file"});
    cases.push_back({"fifo.txt", "fifo.txt: the fleet file is not a regular file"});
  }
  for (const auto& [file, error] : cases) {
    const ProcessResult result = RunWith("", {"/FLEET:" + file, "/BATCH"});
    EXPECT_EQ(result.exitCode, 1) << file;
    EXPECT_NE(result.err.find(error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << file;
  }
}

TEST_P(StatusTest, BadOptionsShowTheUsageAndSendNothing) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{},
                                                    {"/BASE:B1"},
                                                    {"/N:TCP::sys1", "/WAIT:0"},
                                                    {"/N:TCP::sys1", "/WAIT:x"},
                                                    {"/N:TCP::sys1", "/WAIT:600001"},
                                                    {"/N:TCP::sys1", "/?"}}) {
    const ProcessResult result = RunWith("", arguments);
    EXPECT_EQ(result.exitCode, 1) << arguments.size();
    EXPECT_NE(result.out.find("SVCSTAT /FLEET:File"), std::string::npos) << result.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, StatusTest, ::testing::Values(SvcStat()), Describe);

}  // namespace
}  // namespace testing_support
