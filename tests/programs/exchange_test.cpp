// The start and stop exchange end to end: the programs run as separate
// processes against the scriptable messaging library standing in for the
// nodes "NetMgr" and "SvcMgr".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc_log.h"
#include "program_fixture.h"
#include "typed_values.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// "NetMgr" knows the system SYS1: the name's offset 12 in bytes 8 to 11.
const std::string kNetMgrKnowsSys1 =
    "answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 \"SYS1\\0\"\n";
const std::string kZero(1, '\0');

struct ScriptedRun {
  ProcessResult result;
  IpcLog log;
};

class ExchangeTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    program_ = Install(scratch_ / "bin", true);
  }

  // Runs the program with a script whose ticks expire a 10-second time-out
  // within milliseconds.
  ScriptedRun RunWithScript(const std::string& rules, std::vector<std::string> arguments,
                            const fs::path& workingDirectory = {},
                            const std::string& ticks = "ticks 1 1000") {
    return RunScripted(program_, rules, std::move(arguments), workingDirectory, ticks);
  }

  // The same for any program that ends up running the installed one.
  ScriptedRun RunScripted(const fs::path& program, const std::string& rules,
                          std::vector<std::string> arguments, const fs::path& workingDirectory = {},
                          const std::string& ticks = "ticks 1 1000") {
    const auto log = scratch_ / "ipc.log";
    fs::remove(log);
    WriteFile(scratch_ / "run.script", ticks + "\nlog " + log.string() + "\n" + rules);
    ScriptedRun run;
    run.result =
        ProgramTest::Run(program, std::move(arguments),
                         {{"WTLIPC_SCRIPT", (scratch_ / "run.script").string()}}, workingDirectory);
    run.log = ReadIpcLog(log);
    return run;
  }

  bool Stop() const { return std::string(GetParam().name) == "svcdown"; }
  uint32_t CommandCode() const { return Stop() ? 0x102 : 0x101; }
  // The start texts end with a line feed; the stop texts do not.
  std::string Text(const std::string& words) const { return Stop() ? words : words + "\n"; }
  // The box text, then the detail line below it, if any.
  std::string WithDetail(const std::string& words, const std::string& detail) const {
    const std::string text = Text(words);
    if (detail.empty()) return text;
    return (text.ends_with("\n") ? text : text + "\n") + detail;
  }
  static std::string Box(const std::string& caption, const std::string& text) {
    return "[" + caption + "] " + text + "\n";
  }
  fs::path SystemNameFile() const { return program_.parent_path() / "SYSNAME.OUT"; }

  fs::path program_;
};

struct Outcome {
  const char* name;
  const char* serviceManagerRule;  // {code} stands for the variant's command code
  int exitCode;
  const char* caption;
  const char* stopText;
  const char* startText;
  const char* detail;  // the line below the box text, or empty
};

const Outcome kOutcomes[] = {
    {"done", "answer SvcMgr * 0", 0, "Success", "Stopped B1 on SYS1", "Started B1 on SYS1", ""},
    {"done, already", "answer SvcMgr * 0 param \"already there\"", 0, "Success",
     "Stopped B1 on SYS1", "Started B1 on SYS1", "B1 was already there on SYS1"},
    {"refused", "answer SvcMgr * 5", 5, "Error", "Could not stop B1 on SYS1, rc = 5",
     "Could not start B1 on SYS1, rc = 5", ""},
    {"refused with the reason, its control bytes as blanks",
     "answer SvcMgr * 3 param \"process 1 exited\\nwith status 1\"", 5, "Error",
     "Could not stop B1 on SYS1, rc = 3", "Could not start B1 on SYS1, rc = 3",
     "process 1 exited with status 1"},
    {"no reply", "silent SvcMgr *", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF0002",
     "Communication or security failure starting B1 on SYS1, rc = FFFF0002",
     "no reply from SvcMgr at TCP::sys1 in time"},
    {"library refuses", "refuse SvcMgr *", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF0000",
     "Communication or security failure starting B1 on SYS1, rc = FFFF0000",
     "the messaging library did not take the command"},
    // The other codes of the messaging layer, each with its meaning for this
    // node and address.
    {"not handled", "answer SvcMgr * 4294901761", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF0001",
     "Communication or security failure starting B1 on SYS1, rc = FFFF0001",
     "SvcMgr at TCP::sys1 takes no commands"},
    {"no responder", "answer SvcMgr * 4294901763", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF0003",
     "Communication or security failure starting B1 on SYS1, rc = FFFF0003",
     "no one serves SvcMgr at TCP::sys1"},
    {"not connected", "answer SvcMgr * 4294901764", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF0004",
     "Communication or security failure starting B1 on SYS1, rc = FFFF0004",
     "not connected to the messaging server"},
    {"not permitted", "answer SvcMgr * 4294901765", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF0005",
     "Communication or security failure starting B1 on SYS1, rc = FFFF0005",
     "the messaging server does not permit sending to SvcMgr at TCP::sys1"},
    {"bad destination", "answer SvcMgr * 4294901766", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF0006",
     "Communication or security failure starting B1 on SYS1, rc = FFFF0006",
     "the address is malformed"},
    {"untrusted reply", "answer SvcMgr * 4294901767", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF0007",
     "Communication or security failure starting B1 on SYS1, rc = FFFF0007",
     "a reply not signed by the key known for SvcMgr at TCP::sys1 was refused"},
    // A code of the layer it does not know: the box alone.
    {"unknown layer code", "answer SvcMgr * 4294901770", 4, "Error",
     "Communication or security failure stopping B1 on SYS1, rc = FFFF000A",
     "Communication or security failure starting B1 on SYS1, rc = FFFF000A", ""},
};

TEST_P(ExchangeTest, EachOutcomeInteractiveAndInBatch) {
  for (const Outcome& outcome : kOutcomes) {
    SCOPED_TRACE(outcome.name);
    const std::string rules = kNetMgrKnowsSys1 + outcome.serviceManagerRule + "\n";

    if (MessageBoxesAreCaptured()) {
      ScriptedRun interactive = RunWithScript(rules, {"/N:TCP::sys1", "/BASE:B1"});
      EXPECT_EQ(interactive.result.exitCode, outcome.exitCode);
      EXPECT_EQ(interactive.result.out, "");
      EXPECT_EQ(interactive.result.err,
                Box(outcome.caption,
                    WithDetail(Stop() ? outcome.stopText : outcome.startText, outcome.detail)));
      EXPECT_FALSE(fs::exists(SystemNameFile()));
    }

    ScriptedRun batch = RunWithScript(rules, {"/N:TCP::sys1", "/BASE:B1", "/BATCH"});
    EXPECT_EQ(batch.result.exitCode, outcome.exitCode);
    EXPECT_EQ(batch.result.out, "");
    EXPECT_EQ(batch.result.err, "");
    if (outcome.exitCode == 0) {
      EXPECT_EQ(ReadFile(SystemNameFile()), "SYS1");
      fs::remove(SystemNameFile());
    } else {
      EXPECT_FALSE(fs::exists(SystemNameFile()));
    }
  }
}

TEST_P(ExchangeTest, QueryThenCommandByteForByte) {
  ScriptedRun run = RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                  {"/N:TCP::sys1", "/BASE:B1", "/BATCH"});
  ASSERT_EQ(run.result.exitCode, 0);
  ASSERT_EQ(run.log.messages.size(), 2u);

  const LoggedMessage& query = run.log.messages[0];
  EXPECT_EQ(query.type, 0);
  EXPECT_EQ(query.code, 26u);
  EXPECT_EQ(query.source, GetParam().nodeName);
  EXPECT_EQ(query.destination, "NetMgr");
  EXPECT_EQ(query.params, (std::vector<std::string>{"TCP" + kZero, "sys1" + kZero}));

  const LoggedMessage& command = run.log.messages[1];
  EXPECT_EQ(command.type, 0);
  EXPECT_EQ(command.code, CommandCode());
  EXPECT_EQ(command.source, GetParam().nodeName);
  EXPECT_EQ(command.destination, "TCP::sys1::SvcMgr");
  EXPECT_EQ(command.params, std::vector<std::string>{"B1" + kZero});
  EXPECT_NE(command.messageId, query.messageId);
  // Header, both names with their zero bytes, one length, "B1\0".
  EXPECT_EQ(command.bytes.size(), 32 + command.source.size() + 1 + 18 + 4 + 3);

  EXPECT_EQ(run.log.timeouts, (std::vector<std::pair<std::string, uint32_t>>{
                                  {"NetMgr", 15000}, {"TCP::sys1::SvcMgr", 10000}}));
}

TEST_P(ExchangeTest, EmptyBaseNameOrAddressIsRefusedBeforeAnythingIsSent) {
  const struct {
    const char* address;
    const char* base;
    const char* said;
  } cases[] = {{"/N:TCP::sys1", "/BASE:", "base name (/BASE:) is empty"},
               {"/N:", "/BASE:B1", "network address (/N:) is empty"}};
  for (const auto& c : cases) {
    ScriptedRun run =
        RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 0\n", {c.address, c.base, "/BATCH"});
    EXPECT_EQ(run.result.exitCode, 1) << c.said;
    EXPECT_TRUE(run.log.messages.empty()) << c.said;
    EXPECT_NE(run.result.err.find(c.said), std::string::npos) << run.result.err;
  }
}

TEST_P(ExchangeTest, QueryGoesOutFirstAlsoWhenTheCommandFails) {
  ScriptedRun run =
      RunWithScript(kNetMgrKnowsSys1 + "refuse SvcMgr *\n", {"/N:TCP::sys1", "/BASE:B1", "/BATCH"});
  EXPECT_EQ(run.result.exitCode, 4);
  ASSERT_EQ(run.log.messages.size(), 2u);
  EXPECT_EQ(run.log.messages[0].destination, "NetMgr");
  EXPECT_EQ(run.log.messages[1].destination, "TCP::sys1::SvcMgr");
}

struct Lookup {
  const char* address;  // as written on the command line
  bool queries;
  const char* type;
  const char* networkAddress;
  const char* destination;  // of the command
  const char* systemName;   // in SYSNAME.OUT
};

const Lookup kLookups[] = {
    {"TCP::sys1", true, "TCP", "sys1", "TCP::sys1::SvcMgr", "SYS1"},
    {"A:B::C", true, "B", "C", "A:B::C::SvcMgr", "SYS1"},
    {"::x", true, "", "x", "::x::SvcMgr", "SYS1"},
    {"TCP::", true, "TCP", "", "TCP::::SvcMgr", "SYS1"},
    {"TCP:x", false, "", "", "TCP:x::SvcMgr", "TCP:x"},
    {"TCP", false, "", "", "TCP::SvcMgr", "TCP"},
    {":x", false, "", "", ":x::SvcMgr", ":x"},
    // A type without ':' ends at the first pair, as the library reads the
    // destination: the address keeps its ':' (IPv6).
    {"TCP::host:1", true, "TCP", "host:1", "TCP::host:1::SvcMgr", "SYS1"},
    {"TCP::fe80::1", true, "TCP", "fe80::1", "TCP::fe80::1::SvcMgr", "SYS1"},
    {"TCP::::1", true, "TCP", "::1", "TCP::::1::SvcMgr", "SYS1"},
    // The standard option turns the ':' after eight address characters into '.'.
    {"IPX::12345678:abc", true, "IPX", "12345678.abc", "IPX::12345678.abc::SvcMgr", "SYS1"},
};

TEST_P(ExchangeTest, LookupSplitsTheAddressAtItsLastPair) {
  for (const Lookup& lookup : kLookups) {
    SCOPED_TRACE(lookup.address);
    ScriptedRun run = RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                    {std::string("/N:") + lookup.address, "/BASE:B1", "/BATCH"});
    ASSERT_EQ(run.result.exitCode, 0);
    ASSERT_EQ(run.log.messages.size(), lookup.queries ? 2u : 1u);
    if (lookup.queries) {
      EXPECT_EQ(run.log.messages[0].params,
                (std::vector<std::string>{lookup.type + kZero, lookup.networkAddress + kZero}));
    }
    EXPECT_EQ(run.log.messages.back().destination, lookup.destination);
    EXPECT_EQ(ReadFile(SystemNameFile()), lookup.systemName);
  }
}

// The table of typed values through the real program: each address and base
// name travels exactly as typed, the address split for the query at its
// first pair.
TEST_P(ExchangeTest, TypedValuesTravelAsTyped) {
  for (const typed_values::TypedValue& value : typed_values::kTypedValues) {
    SCOPED_TRACE(std::string(value.address) + " " + value.base);
    ScriptedRun run = RunWithScript(
        kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
        {std::string("/N:") + value.address, std::string("/BASE:") + value.base, "/BATCH"});
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(run.result.err, "");
    ASSERT_EQ(run.log.messages.size(), 2u);
    const std::string address = value.address;
    const size_t pair = address.find("::");
    EXPECT_EQ(run.log.messages[0].params,
              (std::vector<std::string>{address.substr(0, pair) + kZero,
                                        address.substr(pair + 2) + kZero}));
    EXPECT_EQ(run.log.messages[1].destination, address + "::SvcMgr");
    EXPECT_EQ(run.log.messages[1].params, std::vector<std::string>{value.base + kZero});
    EXPECT_EQ(ReadFile(SystemNameFile()), "SYS1");
  }
}

TEST_P(ExchangeTest, LookupFallsBackToTheWholeAddress) {
  const char* netMgrRules[] = {
      "answer NetMgr 26 7",                                                      // refused
      "silent NetMgr 26",                                                        // no reply
      "refuse NetMgr 26",                                                        // not sent
      "answer NetMgr 26 0",                                                      // no parameter
      "answer NetMgr 26 0 param hex:00000000000000000c00",                       // too short
      "answer NetMgr 26 0 param hex:0000000000000000 hex:40000000 \"SYS1\\0\"",  // outside
      "answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 \"SYS1\"",     // no NUL
      // Names no agent gives, which would land in SYSNAME.OUT and the box.
      "answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 hex:00",          // empty
      "answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 \"SY\\nS1\\0\"",  // line break
      "answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 hex:1b5b324a00",  // escape
  };
  for (const char* rule : netMgrRules) {
    SCOPED_TRACE(rule);
    ScriptedRun run = RunWithScript(std::string(rule) + "\nanswer SvcMgr * 0\n",
                                    {"/N:TCP::sys1", "/BASE:B1", "/BATCH"});
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(ReadFile(SystemNameFile()), "TCP::sys1");
  }
}

TEST_P(ExchangeTest, SystemNameFileLandsBesideTheProgramAndOnlyOnSuccess) {
  const auto elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  WriteFile(SystemNameFile(), "AN EARLIER, LONGER NAME");

  ScriptedRun failed = RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 5\n",
                                     {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, elsewhere);
  EXPECT_EQ(failed.result.exitCode, 5);
  EXPECT_EQ(ReadFile(SystemNameFile()), "AN EARLIER, LONGER NAME");

  ScriptedRun done = RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                   {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, elsewhere);
  EXPECT_EQ(done.result.exitCode, 0);
  EXPECT_EQ(ReadFile(SystemNameFile()), "SYS1");
  EXPECT_FALSE(fs::exists(elsewhere / "SYSNAME.OUT"));
}

TEST_P(ExchangeTest, ReplyWithAnotherMessageIdIsIgnoredUntilTheRequestExpires) {
  const std::string rules = kNetMgrKnowsSys1 + "answer SvcMgr * 0 id +1\n";
  if (!MessageBoxesAreCaptured()) {
    ScriptedRun batch = RunWithScript(rules, {"/N:TCP::sys1", "/BASE:B1", "/BATCH"});
    EXPECT_EQ(batch.result.exitCode, 4);
    EXPECT_FALSE(fs::exists(SystemNameFile()));
    return;
  }
  ScriptedRun run = RunWithScript(rules, {"/N:TCP::sys1", "/BASE:B1"});
  EXPECT_EQ(run.result.exitCode, 4);
  EXPECT_EQ(
      run.result.err,
      Box("Error", WithDetail(std::string("Communication or security failure ") +
                                  (Stop() ? "stopping" : "starting") + " B1 on SYS1, rc = FFFF0002",
                              "no reply from SvcMgr at TCP::sys1 in time")));
}

TEST_P(ExchangeTest, AuthorizationRequestWhileWaitingIsAcknowledged) {
  const std::string inject = std::string("inject ") + GetParam().nodeName +
                             " authorization 7 from TCP::sys1::SvcMgr id 77 when SvcMgr *\n";
  // Real-time ticks here, so that the answer comes well before the time-out.
  ScriptedRun run = RunWithScript(kNetMgrKnowsSys1 + inject + "answer SvcMgr * 0 after 50\n",
                                  {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, {}, "ticks 1000 1000");
  EXPECT_EQ(run.result.exitCode, 0);
  ASSERT_EQ(run.log.messages.size(), 3u);
  const LoggedMessage& ack = run.log.messages[2];
  EXPECT_EQ(ack.type, 3);
  EXPECT_EQ(ack.code, 0u);
  EXPECT_EQ(ack.messageId, 77u);
  EXPECT_EQ(ack.destination, "TCP::sys1::SvcMgr");
  EXPECT_TRUE(ack.params.empty());
}

// The atom's text replaces the real command line, which holds only "/XCL:".
TEST_P(ExchangeTest, CommandLineHandedOverInAGlobalAtom) {
  ScriptedRun run = RunScripted(
      XCL_LAUNCH_PATH, kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
      {program_.string(), std::string(GetParam().name) + " /N:TCP::sys1 /BASE:B1 /BATCH"});
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  ASSERT_EQ(run.log.messages.size(), 2u);
  EXPECT_EQ(run.log.messages[1].destination, "TCP::sys1::SvcMgr");
  EXPECT_EQ(run.log.messages[1].params, std::vector<std::string>{"B1" + kZero});
  EXPECT_EQ(ReadFile(SystemNameFile()), "SYS1");
}

// Windows writes such a path in quotation marks; cut at its blank, the rest of
// the path would swallow the options and the run would only show the usage.
TEST_P(ExchangeTest, ProgramInADirectoryWithABlank) {
  const fs::path program = Install(scratch_ / "my tools", true);
  ScriptedRun run = RunScripted(program, kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                {"/N:TCP::sys1", "/BASE:B1", "/BATCH"});
  EXPECT_EQ(run.result.exitCode, 0) << run.result.out;
  EXPECT_EQ(run.log.messages.size(), 2u);
  EXPECT_EQ(ReadFile(program.parent_path() / "SYSNAME.OUT"), "SYS1");
}

// An argument with a quotation mark stays one argument: it neither takes in
// the options after it nor loses its quotation mark.
TEST_P(ExchangeTest, ArgumentsArriveExactlyAsPassed) {
  ScriptedRun run = RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                  {"/N:TCP::sys1", "/BASE:B\"1", "/BATCH"});
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_EQ(run.result.err, "") << "batch mode shows nothing";
  ASSERT_EQ(run.log.messages.size(), 2u);
  EXPECT_EQ(run.log.messages[1].params, std::vector<std::string>{"B\"1" + kZero});
  EXPECT_EQ(ReadFile(SystemNameFile()), "SYS1");
}

// A link at the file's name is replaced by the file, never written through:
// neither the file it points to nor a file where a dangling one points.
TEST_P(ExchangeTest, SystemNameFileReplacesALinkAtItsName) {
  const fs::path victim = scratch_ / "victim";
  const fs::path nowhere = scratch_ / "nowhere";
  WriteFile(victim, "PRECIOUS");
  for (const fs::path& target : {victim, nowhere}) {
    SCOPED_TRACE(target.string());
    std::error_code error;
    fs::create_symlink(target, SystemNameFile(), error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    ScriptedRun run = RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                    {"/N:TCP::sys1", "/BASE:B1", "/BATCH"});
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_FALSE(fs::is_symlink(SystemNameFile()));
    EXPECT_EQ(ReadFile(SystemNameFile()), "SYS1");
    fs::remove(SystemNameFile());
  }
  EXPECT_EQ(ReadFile(victim), "PRECIOUS");
  EXPECT_FALSE(fs::exists(nowhere));
}

// A successful run never leaves another run's name behind: a file it cannot
// write takes the old one with it.
TEST_P(ExchangeTest, AFailedWriteRemovesTheOldSystemNameFile) {
  if (!FileSizeLimitsApply()) GTEST_SKIP() << "no file size limit for a program here";
  WriteFile(SystemNameFile(), "AN EARLIER, LONGER NAME");
  // Two bytes: a file written in place would keep "SY".
  fileSizeLimit_ = 2;
  ScriptedRun run = RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                  {"/N:TCP::sys1", "/BASE:B1", "/BATCH"});
  fileSizeLimit_.reset();
  EXPECT_EQ(run.result.exitCode, 0) << "the command itself succeeded";
  // (Standard error is held to the same limit: its text cannot be checked.)
  EXPECT_FALSE(fs::exists(SystemNameFile())) << ReadFile(SystemNameFile());
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(program_.parent_path())) ++files;
  EXPECT_EQ(files, 2u) << "program and library; no temporary file is left";
}

TEST_P(ExchangeTest, SystemNameFileGoesIntoANamedDataDirectoryOnLinux) {
  const fs::path data = scratch_ / "data";
  fs::create_directories(data);
  ScriptedRun run = RunWithScript(kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                  {"/N:TCP::sys1", "/BASE:B1", "/BATCH", "/NDP:" + data.string()});
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  const bool inData = SystemNameFileFollowsTheDataDirectory();
  EXPECT_EQ(ReadFile((inData ? data : program_.parent_path()) / "SYSNAME.OUT"), "SYS1");
  EXPECT_NE(fs::exists(SystemNameFile()), inData);
}

// A program path of 255 characters or more once sent the file into the
// current directory. 256 characters keeps the library's path within what
// Windows accepts without long-path support.
TEST_P(ExchangeTest, SystemNameFileLandsBesideAProgramWithALongPath) {
  const std::string programName = program_.filename().string();
  const size_t wanted = 256 - 1 - programName.size();
  fs::path directory = scratch_;
  ASSERT_LT(directory.string().size() + 2, wanted) << "the scratch directory is too deep";
  while (directory.string().size() < wanted) {
    const size_t left = wanted - directory.string().size() - 1;
    // Each part at least 2 characters, none longer than 100.
    const size_t part = left > 102 ? 100 : (left > 100 ? left - 2 : left);
    directory /= std::string(part, 'd');
  }
  const fs::path program = Install(directory, true);
  ASSERT_EQ(program.string().size(), 256u);
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);

  ScriptedRun run = RunScripted(program, kNetMgrKnowsSys1 + "answer SvcMgr * 0\n",
                                {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, elsewhere);
  EXPECT_EQ(run.result.exitCode, 0) << run.result.out;
  EXPECT_EQ(ReadFile(directory / "SYSNAME.OUT"), "SYS1");
  EXPECT_FALSE(fs::exists(elsewhere / "SYSNAME.OUT"));
}

INSTANTIATE_TEST_SUITE_P(Programs, ExchangeTest, ::testing::Values(SvcDown(), SvcUp()), Describe);

}  // namespace
}  // namespace testing_support
