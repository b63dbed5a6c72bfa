// The whole agent: a real nats-server, svcagentd as a process with its
// configuration in a scratch directory, the real svcdown, svcup and svcstat,
// and a node of the test's own (over the same networked library) that sends raw
// requests and status queries.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "backends/process/proc_info.h"
#include "backends/process/state_store.h"
#include "child.h"
#include "config/config.h"
#include "messaging/command.h"
#include "messaging/service_node.h"
#include "protocol/svcmgr.h"
#include "shared_nats_server.h"
#include "signing/signing.h"
#include "typed_values.h"

// Under LeakSanitizer, this process's own check at exit is left out: its
// stop-the-world tracer crashed there, after every test had passed, in CI
// runs ("Tracer caught signal 11"). The agents and tools it starts keep
// theirs, and so do the library's own tests.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

namespace fs = std::filesystem;
using agent_test::Child;
using agent_test::ReadText;
using agent_test::shared_server;
using agent_test::WaitUntil;
using agent_test::WriteKeyList;
using agent_test::WriteText;

constexpr const char* kAddress = "TCP::agent1";
constexpr const char* kSystem = "SYS1";

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new agent_test::SharedServerEnvironment);

// A key of 50,000 dotted parts: it once overflowed the parser's stack.
std::string DeepKey() {
  std::string key = "a";
  for (int i = 0; i < 50000; ++i) key += ".a";
  return key;
}

std::string Toml(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return quoted + "\"";
}

std::string Process(const std::string& script, uint32_t stopTimeoutMs = 5000,
                    const std::string& directory = "/") {
  return "[[base.process]]\ncommand = [\"/bin/sh\", \"-c\", " + Toml(script) + "]\n" +
         "directory = " + Toml(directory) + "\nstop_timeout_ms = " + std::to_string(stopTimeoutMs) +
         "\n";
}

std::string Base(const std::string& name, const std::string& processes) {
  return "[[base]]\nname = " + Toml(name) + "\nbackend = \"process\"\n" + processes;
}

// A process that reports it is up and keeps running until signalled, or
// for two minutes at most, so that a test killed on its time-out leaves
// nothing running for long.
std::string Idle(const std::string& label) {
  return "echo " + label + "-up; for i in $(seq 2400); do sleep 0.05; done";
}

struct Status {
  uint32_t returnCode = 0;
  uint32_t state = 0;
  std::vector<pid_t> pids;
};

bool Alive(pid_t pid) {
  const auto stat = agent::ReadProcStat(pid);
  return stat && stat->state != 'Z';
}

class AgentProcessTest : public agent_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_NE(shared_server, nullptr);
    ASSERT_TRUE(shared_server->Running()) << shared_server->Log();
    clientConfig_ = scratch_ / "client.toml";
    WriteText(clientConfig_, "servers = [" + Toml(shared_server->Url()) + "]\n" + SystemTable(""));
    // Read by the library when this process binds it, with the first node.
    setenv("WTLIPC_CONFIG", clientConfig_.c_str(), 1);
    fs::create_directories(scratch_ / "tools");
    for (const char* file : {SVCDOWN_PATH, SVCUP_PATH, SVCSTAT_PATH, NATS_LIBRARY_PATH}) {
      fs::copy_file(file, scratch_ / "tools" / fs::path(file).filename());
    }
    tester_ = std::make_unique<messaging::ServiceNode>("AgentTester", 0);
    ASSERT_TRUE(tester_->IsRegistered());
  }

  void TearDown() override {
    // A sanitizer's report in an agent fails the test too.
    for (const auto& agent : agents_) {
      EXPECT_EQ(agent->Err().find("Sanitizer"), std::string::npos);
    }
    // What the agents said, for a failing test's message.
    if (HasFailure()) {
      for (const auto& agent : agents_)
        ADD_FAILURE() << "agent's standard error:\n" << agent->Err();
    }
    agents_.clear();
    tester_.reset();
    // Whatever a failed test left running of its bases goes with it.
    std::string error;
    const auto state = agent::TrustedDirectory::Open((scratch_ / "state").string(), 0700, error);
    for (const auto& entry : fs::directory_iterator(scratch_ / "state", ignored_)) {
      if (!state || entry.path().extension() != ".state") continue;
      for (const auto& record : agent::StateFile(state, entry.path().filename()).Load()) {
        const auto stat = agent::ReadProcStat(record.pid);
        if (stat && stat->startTime == record.startTime) kill(-record.pid, SIGKILL);
      }
    }
    ScratchTest::TearDown();
  }

  static std::string SystemTable(const std::string& prefix,
                                 const std::vector<std::string>& moreAddresses = {}) {
    std::string addresses = Toml(kAddress);
    for (const std::string& address : moreAddresses) addresses += ", " + Toml(address);
    return "[" + prefix + "system]\nname = " + Toml(kSystem) + "\naddresses = [" + addresses +
           "]\ndefault_addresses = false\n";
  }

  // `messaging`: more keys of the [messaging] table.
  fs::path WriteConfig(const std::string& bases, const std::string& file = "agent.toml",
                       const std::vector<std::string>& moreAddresses = {},
                       const std::string& messaging = {}) {
    const fs::path path = scratch_ / file;
    WriteText(path, "state_directory = " + Toml((scratch_ / "state").string()) +
                        "\nlog_directory = " + Toml((scratch_ / "log").string()) +
                        "\nallow_unauthenticated = true" + "\n[messaging]\nservers = [" +
                        Toml(shared_server->Url()) + "]\nconnect_timeout_ms = 2000\n" + messaging +
                        SystemTable("messaging.", moreAddresses) + bases);
    return path;
  }

  // An agent that checks signatures refuses what was signed before it
  // started, allowing for the clocks: its configuration allows them 100 ms,
  // and this waits that out once the agent serves.
  static constexpr const char* kSignedMessaging = "clock_skew_ms = 100\n";
  Child& StartSignedAgent(const fs::path& config) {
    Child& agent = StartAgent(config);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return agent;
  }

  // Starts an agent on the configuration and waits until it serves.
  Child& StartAgent(const fs::path& config) {
    const std::string name = "agent" + std::to_string(agents_.size() + 1);
    agents_.push_back(std::make_unique<Child>(
        SVCAGENTD_PATH, std::vector<std::string>{"--config", config.string()}, scratch_ / name));
    Child& agent = *agents_.back();
    EXPECT_TRUE(agent.WaitForErr("svcagentd: started:")) << agent.Err();
    return agent;
  }

  // svcdown or svcup in batch mode; its exit code.
  int Tool(const char* tool, const std::string& base, const fs::path& config = {}) {
    Child run(scratch_ / "tools" / tool, {std::string("/N:") + kAddress, "/BASE:" + base, "/BATCH"},
              scratch_ / ("run" + std::to_string(++runs_)),
              {{"WTLIPC_CONFIG", config.empty() ? clientConfig_ : config}});
    return run.Wait();
  }

  // svcdown or svcup run interactively: what its message box showed.
  std::string Shown(const char* tool, const std::string& base, const fs::path& config = {}) {
    Child run(scratch_ / "tools" / tool, {std::string("/N:") + kAddress, "/BASE:" + base},
              scratch_ / ("run" + std::to_string(++runs_)),
              {{"WTLIPC_CONFIG", config.empty() ? clientConfig_ : config}});
    run.Wait();
    return run.Out() + run.Err();
  }
  uint32_t Send(uint32_t code, const std::vector<std::string>& params,
                messaging::Command* reply = nullptr, const char* node = protocol::kSvcMgrNodeName) {
    messaging::Command local(code);
    messaging::Command& command = reply ? *reply : local;
    command.SetDestination((std::string(kAddress) + "::" + node).c_str());
    for (const std::string& param : params) {
      command.AddRequestParamCopy(param.data(), static_cast<uint32_t>(param.size()));
    }
    tester_->Send(command);
    return command.ReturnCode();
  }

  uint32_t Send(uint32_t code, const std::string& base) {
    return Send(code, std::vector<std::string>{base + std::string(1, '\0')});
  }

  Status StatusOf(const std::string& base) {
    messaging::Command command(protocol::kCommandStatus);
    Status status;
    status.returnCode = Send(protocol::kCommandStatus, {base + std::string(1, '\0')}, &command);
    if (command.ReplyCount() == 2 && command.ReplyParamSize(0) == 4) {
      std::memcpy(&status.state, command.ReplyParam(0), 4);
      const auto* pids = static_cast<const char*>(command.ReplyParam(1));
      for (uint32_t i = 0; i < command.ReplyParamSize(1) / 4; ++i) {
        uint32_t pid = 0;
        std::memcpy(&pid, pids + 4 * i, 4);
        status.pids.push_back(static_cast<pid_t>(pid));
      }
    }
    return status;
  }

  // svcstat with these arguments, run in scratch_ / `directory` (by default
  // one of its own): its exit code and output.
  std::pair<int, std::string> Stat(const std::vector<std::string>& arguments,
                                   const std::string& directory = {}) {
    Child run(scratch_ / "tools" / "svcstat", arguments,
              scratch_ / (directory.empty() ? "run" + std::to_string(++runs_) : directory),
              {{"WTLIPC_CONFIG", clientConfig_}});
    const int code = run.Wait();
    return {code, run.Out() + run.Err()};
  }

  std::string Log(const std::string& base) const {
    return ReadText(scratch_ / "log" / (agent::EscapedFileName(base) + ".log"));
  }
  bool LogHas(const std::string& base, const std::string& text) const {
    return WaitUntil([&] { return Log(base).find(text) != std::string::npos; });
  }

  fs::path clientConfig_;
  std::unique_ptr<messaging::ServiceNode> tester_;
  std::vector<std::unique_ptr<Child>> agents_;
  std::atomic<int> runs_{0};
  std::error_code ignored_;
};

const std::string kWeb =
    Base("web", Process("echo web1-up; exec sleep 120") +
                    Process("trap 'echo web2-ignores-term' TERM; " + Idle("web2"), 300));

TEST_F(AgentProcessTest, StopsAndStartsABaseOfTwoProcessesThroughTheTools) {
  Child& agent = StartAgent(WriteConfig(kWeb));
  EXPECT_EQ(Tool("svcup", "web"), 0);
  EXPECT_EQ(ReadText(scratch_ / "tools" / "SYSNAME.OUT"), kSystem);
  ASSERT_TRUE(LogHas("web", "web1-up") && LogHas("web", "web2-up"));
  const Status running = StatusOf("web");
  EXPECT_EQ(running.returnCode, protocol::kReturnDone);
  EXPECT_EQ(running.state, protocol::kStatusRunning);
  ASSERT_EQ(running.pids.size(), 2u);
  EXPECT_EQ(Tool("svcup", "web"), 0);
  EXPECT_EQ(StatusOf("web").pids, running.pids);

  EXPECT_EQ(Tool("svcdown", "web"), 0);
  EXPECT_TRUE(LogHas("web", "web2-ignores-term"));
  for (const pid_t pid : running.pids) EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(StatusOf("web").state, protocol::kStatusStopped);
  EXPECT_EQ(Tool("svcdown", "web"), 0);
  EXPECT_NE(Shown("svcdown", "web").find("web was already stopped on SYS1"), std::string::npos);

  EXPECT_EQ(Tool("svcup", "web"), 0);
  const Status again = StatusOf("web");
  EXPECT_EQ(again.state, protocol::kStatusRunning);
  for (const pid_t pid : again.pids) EXPECT_TRUE(Alive(pid));
  // One audit line per command, with who asked and the outcome.
  EXPECT_TRUE(agent.WaitForErr("command=stop base=\"web\" rc=0")) << agent.Err();
  EXPECT_NE(agent.Err().find("from=\""), std::string::npos);
  EXPECT_TRUE(Tool("svcdown", "web") == 0);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

// Addresses and base names typed as one word each, with '-', '.', '/' and
// ':' in them, reach the agent as typed: each run starts or stops the base
// it names on the system it names, and names that system in SYSNAME.OUT.
TEST_F(AgentProcessTest, TypedValuesReachTheAgentAsTyped) {
  std::set<std::string> names;
  std::string bases;
  for (const auto& value : typed_values::kTypedValues) {
    if (names.insert(value.base).second) bases += Base(value.base, Process(Idle("typed")));
  }
  const std::vector<std::string> addresses(std::begin(typed_values::kTypedAddresses),
                                           std::end(typed_values::kTypedAddresses));
  StartAgent(WriteConfig(bases, "agent.toml", addresses));
  const fs::path sysname = scratch_ / "tools" / "SYSNAME.OUT";
  for (const auto& value : typed_values::kTypedValues) {
    const std::string label = std::string(value.address) + " " + value.base;
    for (const char* tool : {"svcup", "svcdown"}) {
      fs::remove(sysname, ignored_);
      Child run(scratch_ / "tools" / tool,
                {std::string("/N:") + value.address, std::string("/BASE:") + value.base, "/BATCH"},
                scratch_ / ("run" + std::to_string(++runs_)), {{"WTLIPC_CONFIG", clientConfig_}});
      EXPECT_EQ(run.Wait(), 0) << tool << " " << label << ": " << run.Err();
      EXPECT_EQ(run.Err(), "") << tool << " " << label;
      EXPECT_EQ(ReadText(sysname), kSystem) << tool << " " << label;
      const uint32_t expected =
          std::string(tool) == "svcup" ? protocol::kStatusRunning : protocol::kStatusStopped;
      EXPECT_EQ(StatusOf(value.base).state, expected) << tool << " " << label;
    }
  }
}

TEST_F(AgentProcessTest, RefusesBadRequestsWithTheirCodesAndRunsNothing) {
  const fs::path marker = scratch_ / "pwned";
  Child& agent = StartAgent(
      WriteConfig(kWeb + Base("broken", "[[base.process]]\ncommand = [\"/no/such/program\"]\n") +
                  Base("dupport", Process("echo port 8080 taken; exit 1"))));
  const std::string z(1, '\0');
  struct Case {
    const char* label;
    uint32_t code;
    std::vector<std::string> params;
    uint32_t expected;
  };
  const Case cases[] = {
      {"unknown command", 0x104, {"web" + z}, protocol::kReturnUnknownCommand},
      {"no parameter", protocol::kCommandStart, {}, protocol::kReturnMalformed},
      {"no zero byte", protocol::kCommandStart, {"web"}, protocol::kReturnMalformed},
      {"zero byte inside",
       protocol::kCommandStart,
       {"web" + z + "x" + z},
       protocol::kReturnMalformed},
      {"empty name", protocol::kCommandStart, {z}, protocol::kReturnMalformed},
      {"300-byte name",
       protocol::kCommandStart,
       {std::string(300, 'w') + z},
       protocol::kReturnMalformed},
      {"unknown base", protocol::kCommandStart, {"db" + z}, protocol::kReturnUnknownBase},
      {"a path", protocol::kCommandStart, {"../../bin/sh" + z}, protocol::kReturnUnknownBase},
      {"shell metacharacters",
       protocol::kCommandStart,
       {"web; touch " + marker.string() + z},
       protocol::kReturnUnknownBase},
      {"start failed", protocol::kCommandStart, {"broken" + z}, protocol::kReturnStartFailed},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.label);
    EXPECT_EQ(Send(bad.code, bad.params), bad.expected);
  }
  // The tools report a refusal with exit code 5.
  EXPECT_EQ(Tool("svcup", "no-such-base"), 5);
  EXPECT_EQ(Tool("svcup", "broken"), 5);
  EXPECT_EQ(StatusOf("web").state, protocol::kStatusStopped);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(agent.WaitForErr("command=start base=\"broken\" rc=3"));
  EXPECT_NE(agent.Err().find("cannot execute /no/such/program"), std::string::npos);
  // A program that ends at once (its port taken) is no start either, and
  // the operator sees why.
  EXPECT_NE(Shown("svcup", "dupport")
                .find("Could not start dupport on SYS1, rc = 3\n"
                      "process 1 exited with status 1 within 1000 ms"),
            std::string::npos);
  EXPECT_EQ(Tool("svcup", "dupport"), 5);
  EXPECT_TRUE(agent.WaitForErr("command=start base=\"dupport\" rc=3")) << agent.Err();
  EXPECT_NE(agent.Err().find("process 1 exited with status 1 within 1000 ms"), std::string::npos);
  EXPECT_EQ(StatusOf("dupport").state, protocol::kStatusStopped);
}

TEST_F(AgentProcessTest, AnAgentKilledAndStartedAgainManagesTheRunningBase) {
  const fs::path config = WriteConfig(kWeb);
  Child& first = StartAgent(config);
  ASSERT_EQ(Tool("svcup", "web"), 0);
  const Status before = StatusOf("web");
  ASSERT_EQ(before.pids.size(), 2u);
  first.Signal(SIGKILL);
  first.Wait();
  for (const pid_t pid : before.pids) EXPECT_TRUE(Alive(pid));

  Child& second = StartAgent(config);
  const Status after = StatusOf("web");
  EXPECT_EQ(after.state, protocol::kStatusRunning);
  EXPECT_EQ(after.pids, before.pids);
  EXPECT_EQ(Tool("svcdown", "web"), 0);
  for (const pid_t pid : before.pids) EXPECT_FALSE(Alive(pid));

  // A clean end leaves the bases running.
  ASSERT_EQ(Tool("svcup", "web"), 0);
  const Status restarted = StatusOf("web");
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Err().find("stopped; the bases keep running"), std::string::npos);
  for (const pid_t pid : restarted.pids) EXPECT_TRUE(Alive(pid));
}

// A base stopped, and its leader's id then taken by another user, who made
// a session of it with a process in it (as setsid() and a fork after
// recycling ids do): the base is still stopped, a start starts it, and
// nothing of the stranger's is ever signalled.
TEST_F(AgentProcessTest, AStrangersSessionUnderADeadLeadersIdDoesNotLookRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for another user";
  StartAgent(WriteConfig(Base("one", Process(Idle("one"), 500))));
  ASSERT_EQ(Tool("svcup", "one"), 0);
  const std::string recorded = ReadText(scratch_ / "state" / "one.state");
  ASSERT_EQ(Tool("svcdown", "one"), 0);
  agent_test::StrangersSession stranger;
  ASSERT_TRUE(stranger.Made());
  // The record as it was, but for the id, which is now the stranger's.
  std::istringstream fields(recorded.substr(recorded.find('\n') + 1));
  std::string index, pid, startTime;
  ASSERT_TRUE(fields >> index >> pid >> startTime);
  WriteText(scratch_ / "state" / "one.state",
            index + " " + std::to_string(stranger.session()) + " " + startTime + "\n");
  EXPECT_EQ(StatusOf("one").state, protocol::kStatusStopped);
  EXPECT_EQ(Tool("svcup", "one"), 0);
  const Status started = StatusOf("one");
  EXPECT_EQ(started.state, protocol::kStatusRunning);
  EXPECT_EQ(std::count(started.pids.begin(), started.pids.end(), stranger.sleeper()), 0);
  EXPECT_EQ(Tool("svcdown", "one"), 0);
  EXPECT_TRUE(Alive(stranger.sleeper()));
}

TEST_F(AgentProcessTest, ASecondAgentOnTheSameStateDirectoryIsRefused) {
  const fs::path config = WriteConfig(kWeb);
  StartAgent(config);
  Child second(SVCAGENTD_PATH, {"--config", config.string()}, scratch_ / "second");
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Err().find("another agent holds"), std::string::npos) << second.Err();
  EXPECT_EQ(Send(protocol::kCommandStatus, "web"), protocol::kReturnDone);
}

TEST_F(AgentProcessTest, CommandsToOneBaseRunInTurnAndToTwoBasesSideBySide) {
  const std::string flag = (scratch_ / "flag").string();
  StartAgent(WriteConfig(
      Base("slow", Process("trap 'echo term-begin; sleep 1; echo term-end; exit 0' TERM; " +
                           Idle("slow"))) +
      // Its stop ends only once the other base's stop has begun.
      Base("waiter", Process("trap 'echo stopping; i=0; while [ $i -lt 200 ]; do [ -e " + flag +
                                 " ] && { echo saw-flag; exit 0; }; sleep 0.05; i=$((i+1)); "
                                 "done; echo gave-up; exit 0' TERM; " +
                                 Idle("waiter"),
                             20000)) +
      Base("flagger", Process("trap 'touch " + flag + "; exit 0' TERM; " + Idle("flagger")))));
  for (const char* base : {"slow", "waiter", "flagger"}) ASSERT_EQ(Tool("svcup", base), 0);
  ASSERT_TRUE(LogHas("slow", "slow-up") && LogHas("waiter", "waiter-up") &&
              LogHas("flagger", "flagger-up"));

  // One base: a status sent while the stop runs is answered after it.
  std::thread stop([this] { EXPECT_EQ(Tool("svcdown", "slow"), 0); });
  ASSERT_TRUE(LogHas("slow", "term-begin"));
  const Status during = StatusOf("slow");
  EXPECT_NE(Log("slow").find("term-end"), std::string::npos);
  EXPECT_EQ(during.state, protocol::kStatusStopped);
  stop.join();

  // Two bases: the waiter's stop sees the flagger's, so both ran at once.
  std::thread waiter([this] { EXPECT_EQ(Tool("svcdown", "waiter"), 0); });
  ASSERT_TRUE(LogHas("waiter", "stopping"));
  EXPECT_EQ(Tool("svcdown", "flagger"), 0);
  waiter.join();
  EXPECT_TRUE(LogHas("waiter", "saw-flag")) << Log("waiter");
  EXPECT_EQ(Log("waiter").find("gave-up"), std::string::npos);
}

// A tool that gave up (exit 4) must find nothing done behind its back: not
// by an agent that was paused, nor after a slow command of the same base.
TEST_F(AgentProcessTest, ACommandWhoseSenderGaveUpIsNeverCarriedOut) {
  const std::string slowStop =
      "trap 'echo stopping; sleep 3; echo stopped; exit 0' TERM; " + Idle("slow");
  Child& agent = StartAgent(WriteConfig(kWeb + Base("slow", Process(slowStop))));
  ASSERT_EQ(Tool("svcup", "web"), 0);
  ASSERT_EQ(Tool("svcup", "slow"), 0);
  const Status web = StatusOf("web");
  ASSERT_EQ(web.pids.size(), 2u);
  // A tool that waits 1 s for the name and 1.5 s for the command.
  const fs::path hasty = scratch_ / "hasty.toml";
  WriteText(hasty, ReadText(clientConfig_) + "[timeouts]\nNetMgr = 1000\n\"" + kAddress +
                       "::SvcMgr\" = 1500\n");

  agent.Signal(SIGSTOP);
  EXPECT_EQ(Tool("svcdown", "web", hasty), 4);
  agent.Signal(SIGCONT);
  ASSERT_TRUE(agent.WaitForErr("command=stop base=\"web\" rc=8")) << agent.Err();
  EXPECT_EQ(StatusOf("web").pids, web.pids);
  for (const pid_t pid : web.pids) EXPECT_TRUE(Alive(pid));

  std::thread stop([this] { EXPECT_EQ(Tool("svcdown", "slow"), 0); });
  ASSERT_TRUE(LogHas("slow", "stopping"));
  EXPECT_EQ(Tool("svcup", "slow", hasty), 4);
  stop.join();
  ASSERT_TRUE(agent.WaitForErr("command=start base=\"slow\" rc=8")) << agent.Err();
  EXPECT_EQ(StatusOf("slow").state, protocol::kStatusStopped);

  // A time-out shorter than the clock allowance still leaves time to act.
  const fs::path quick = scratch_ / "quick.toml";
  WriteText(quick, ReadText(clientConfig_) + "[timeouts]\n\"" + kAddress + "::SvcMgr\" = 800\n");
  EXPECT_EQ(Tool("svcdown", "web", quick), 0);
  for (const pid_t pid : web.pids) EXPECT_FALSE(Alive(pid));
}

TEST_F(AgentProcessTest, SighupReloadsAndABadFileKeepsTheOldConfiguration) {
  const fs::path config = WriteConfig(kWeb);
  Child& agent = StartAgent(config);
  EXPECT_EQ(Send(protocol::kCommandStart, "extra"), protocol::kReturnUnknownBase);

  WriteConfig(kWeb + Base("extra", Process(Idle("extra"))));
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("reloaded: added \"extra\"")) << agent.Err();
  EXPECT_EQ(Tool("svcup", "extra"), 0);
  EXPECT_TRUE(LogHas("extra", "extra-up"));

  WriteText(config, ReadText(config) + "\nno_such_key = 1\n");
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("reload refused; the configuration stays")) << agent.Err();
  EXPECT_NE(agent.Err().find("no_such_key: unknown key"), std::string::npos);
  EXPECT_EQ(StatusOf("extra").state, protocol::kStatusRunning);

  // A file that once overflowed the parser's stack, and a bad [messaging]
  // table, whose lines carry the agent's words too: refused, the agent lives.
  const std::string extraBase = Base("extra", Process(Idle("extra")));
  WriteConfig(kWeb + extraBase + DeepKey() + " = 1\n");
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("reload refused: " + config.string() + ":")) << agent.Err();
  ASSERT_TRUE(agent.WaitForErr("dotted parts")) << agent.Err();
  std::string badMessaging = ReadText(WriteConfig(kWeb + extraBase));
  badMessaging.replace(badMessaging.find("connect_timeout_ms = 2000"), 25,
                       "connect_timeout_ms = 0");
  WriteText(config, badMessaging);
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("reload refused: " + config.string() +
                               ":6: messaging.connect_timeout_ms: must be a whole number"))
      << agent.Err();
  EXPECT_EQ(StatusOf("extra").state, protocol::kStatusRunning);

  // More bases than one agent serves: refused as a whole, by --check too.
  std::string many;
  for (size_t i = 0; i <= agent::kMaxBases; ++i) many += Base("b" + std::to_string(i), "");
  const fs::path tooMany = WriteConfig(kWeb + extraBase + many);
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("reload refused: " + config.string() + ":")) << agent.Err();
  ASSERT_TRUE(agent.WaitForErr("too many bases: 1003 declared, at most 1000")) << agent.Err();
  EXPECT_EQ(StatusOf("extra").state, protocol::kStatusRunning);
  Child check(SVCAGENTD_PATH, {"--check", "--config", tooMany.string()}, scratch_ / "check");
  EXPECT_EQ(check.Wait(), 1);
  EXPECT_NE(check.Err().find("too many bases"), std::string::npos) << check.Err();

  // Changed while it runs: the new settings manage the same processes.
  const Status extra = StatusOf("extra");
  WriteConfig(kWeb + Base("extra", Process(Idle("extra"), 1234)));
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("changed \"extra\"")) << agent.Err();
  EXPECT_EQ(StatusOf("extra").pids, extra.pids);

  // Removed from the file: no longer served, but its processes keep running.
  WriteConfig(kWeb);
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("removed \"extra\""));
  EXPECT_EQ(Send(protocol::kCommandStop, "extra"), protocol::kReturnUnknownBase);
  for (const pid_t pid : extra.pids) EXPECT_TRUE(Alive(pid));
  for (const pid_t pid : extra.pids) kill(-pid, SIGKILL);
}

// Signed commands: the agent names the signer in its audit line, refuses an
// unsigned one once rules exist, and says when a reload cannot apply a
// changed key file.
TEST_F(AgentProcessTest, SignedCommandsAreAuditedByNameAndRulesRefuseTheRest) {
  const auto agentKey = signing::PrivateKey::Generate();
  const auto alice = signing::PrivateKey::Generate();
  ASSERT_TRUE(agentKey && alice);
  ASSERT_EQ(signing::WritePrivateKeyFile((scratch_ / "agent.key").string(), *agentKey), "");
  ASSERT_EQ(signing::WritePrivateKeyFile((scratch_ / "alice.key").string(), *alice), "");
  const fs::path authorized = scratch_ / "authorized_keys";
  WriteKeyList(authorized, signing::PublicKeyLine(alice->Public(), "alice") + "\n");
  WriteKeyList(scratch_ / "known_systems", std::string(kSystem) + "," + kAddress + " " +
                                               signing::PublicKeyLine(agentKey->Public(), "") +
                                               "\n");
  Child& agent = StartSignedAgent(WriteConfig(
      kWeb + Base("db", Process(Idle("db"))) +
          "[messaging.signing]\nkey_file = \"agent.key\"\nauthorized_keys = \"authorized_keys\"\n"
          "[[authorization.rule]]\nwho = [\"alice\"]\ncommands = [\"*\"]\nbases = [\"web\"]\n",
      "agent.toml", {}, kSignedMessaging));
  const fs::path signedConfig = scratch_ / "alice.toml";
  WriteText(signedConfig,
            ReadText(clientConfig_) +
                "[signing]\nkey_file = \"alice.key\"\nknown_systems = \"known_systems\"\n");

  EXPECT_EQ(Tool("svcup", "web", signedConfig), 0);
  ASSERT_TRUE(agent.WaitForErr("by=\"alice\" auth=verified command=start base=\"web\" rc=0"))
      << agent.Err();
  EXPECT_EQ(Tool("svcup", "db", signedConfig), 5);
  ASSERT_TRUE(agent.WaitForErr("by=\"alice\" auth=verified command=start base=\"db\" rc=10"));
  EXPECT_EQ(Tool("svcdown", "web"), 5);
  ASSERT_TRUE(agent.WaitForErr("by=\"-\" auth=unsigned command=stop base=\"web\" rc=9"));
  // Not even the status for an unsigned request.
  EXPECT_EQ(StatusOf("web").returnCode, 9u);
  EXPECT_EQ(Log("db"), "");

  WriteText(authorized,
            ReadText(authorized) +
                signing::PublicKeyLine(signing::PrivateKey::Generate()->Public(), "bob") + "\n");
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("note: the signing key files changed")) << agent.Err();
  // web ran on through the refused stop.
  const std::string shown = Shown("svcdown", "web", signedConfig);
  EXPECT_NE(shown.find("web"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Error"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("already"), std::string::npos) << shown;
}

// Keys for signed commands: the agent's, the operator's (every command on
// "web") and the observer's (status only), each station's configuration, and
// the agent's table for its configuration.
struct SignedSetup {
  std::string agentTable;
  fs::path operatorConfig;
  fs::path observerConfig;
};

SignedSetup MakeSignedSetup(const fs::path& scratch, const fs::path& clientConfig,
                            const std::string& moreSigning = {}) {
  const auto agentKey = signing::PrivateKey::Generate();
  SignedSetup setup;
  std::string authorized;
  for (const char* name : {"operator", "observer"}) {
    const auto key = signing::PrivateKey::Generate();
    EXPECT_EQ(signing::WritePrivateKeyFile((scratch / (std::string(name) + ".key")).string(), *key),
              "");
    authorized += signing::PublicKeyLine(key->Public(), name) + "\n";
    const fs::path config = scratch / (std::string(name) + ".toml");
    // A long time-out keeps the requests valid through the test's steps.
    WriteText(config, ReadText(clientConfig) + "[timeouts]\n\"" + kAddress +
                          "::SvcMgr\" = 60000\n[signing]\nkey_file = \"" + name +
                          ".key\"\nknown_systems = \"known_systems\"\n");
    (std::string(name) == "operator" ? setup.operatorConfig : setup.observerConfig) = config;
  }
  EXPECT_EQ(signing::WritePrivateKeyFile((scratch / "agent.key").string(), *agentKey), "");
  WriteKeyList(scratch / "authorized_keys", authorized);
  WriteKeyList(scratch / "known_systems", std::string(kSystem) + "," + kAddress + " " +
                                              signing::PublicKeyLine(agentKey->Public(), "") +
                                              "\n");
  setup.agentTable =
      "[messaging.signing]\nkey_file = \"agent.key\"\nauthorized_keys = \"authorized_keys\"\n" +
      moreSigning +
      "[[authorization.rule]]\nwho = [\"operator\"]\ncommands = [\"*\"]\nbases = [\"web\"]\n"
      "[[authorization.rule]]\nwho = [\"observer\"]\ncommands = [\"status\"]\nbases = "
      "[\"*\"]\n";
  return setup;
}

// One key's flood holds up that key alone: the observer's stops, refused by
// the rules, take none of the requests its key may have valid at once (8
// here); its status requests fill them and are then refused as busy; the
// operator's stop runs all the same.
TEST_F(AgentProcessTest, AKeysFloodKeepsNoOtherKeysCommandFromRunning) {
  const SignedSetup setup = MakeSignedSetup(scratch_, clientConfig_, "nonces_per_key = 8\n");
  Child& agent =
      StartSignedAgent(WriteConfig(kWeb + setup.agentTable, "agent.toml", {}, kSignedMessaging));
  ASSERT_EQ(Tool("svcup", "web", setup.operatorConfig), 0);
  const auto flood = [&](uint32_t code, const char* label) {
    Child peer(NATS_PEER_PATH,
               {"request", "Flooder", std::string(kAddress) + "::SvcMgr", "web", "--terminated",
                "--code", std::to_string(code), "--count", "12", "--timeout", "60000"},
               scratch_ / label, {{"WTLIPC_CONFIG", setup.observerConfig}});
    EXPECT_EQ(peer.Wait(std::chrono::seconds(60)), 0);
    std::map<std::string, int> codes;
    std::istringstream out(peer.Out());
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("rc ")) ++codes[line.substr(3)];
    }
    return codes;
  };
  EXPECT_EQ(flood(protocol::kCommandStop, "stops"), (std::map<std::string, int>{{"0000000A", 12}}));
  EXPECT_EQ(flood(protocol::kCommandStatus, "statuses"),
            (std::map<std::string, int>{{"00000000", 8}, {"00000009", 4}}));
  ASSERT_TRUE(agent.WaitForErr("by=\"observer\" auth=busy command=status base=\"web\" rc=9"))
      << agent.Err();
  EXPECT_EQ(Tool("svcdown", "web", setup.operatorConfig), 0);
  EXPECT_TRUE(agent.WaitForErr("by=\"operator\" auth=verified command=stop base=\"web\" rc=0"));
}

// A raw NATS client beside the library: takes a copy of what goes to the
// agent's "SvcMgr", and sends it again as it was.
class Eavesdropper {
 public:
  explicit Eavesdropper(const std::string& url) {
    if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&subscription_, connection_, ">") != NATS_OK ||
        natsConnection_Flush(connection_) != NATS_OK) {
      ADD_FAILURE() << "no raw connection to " << url;
    }
  }
  ~Eavesdropper() {
    for (natsMsg* message : captured_) natsMsg_Destroy(message);
    natsSubscription_Destroy(subscription_);
    natsConnection_Destroy(connection_);
  }
  Eavesdropper(const Eavesdropper&) = delete;
  Eavesdropper& operator=(const Eavesdropper&) = delete;

  // The next signed request to "SvcMgr" seen, within 10 s.
  natsMsg* NextSignedCommand() {
    for (int i = 0; i < 1000 && subscription_ != nullptr; ++i) {
      natsMsg* message = nullptr;
      if (natsSubscription_NextMsg(&message, subscription_, 10000) != NATS_OK) return nullptr;
      const char* signature = nullptr;
      const std::string subject = natsMsg_GetSubject(message);
      if (subject.ends_with("SvcMgr") &&
          natsMsgHeader_Get(message, "Talven-Signature", &signature) == NATS_OK) {
        captured_.push_back(message);
        return message;
      }
      natsMsg_Destroy(message);
    }
    return nullptr;
  }

  bool Replay(natsMsg* original) {
    natsMsg* copy = nullptr;
    if (natsMsg_Create(&copy, natsMsg_GetSubject(original), natsMsg_GetReply(original),
                       natsMsg_GetData(original), natsMsg_GetDataLength(original)) != NATS_OK) {
      return false;
    }
    const char** keys = nullptr;
    int count = 0;
    bool ok = natsMsgHeader_Keys(original, &keys, &count) == NATS_OK;
    for (int i = 0; ok && i < count; ++i) {
      const char* value = nullptr;
      ok = natsMsgHeader_Get(original, keys[i], &value) == NATS_OK &&
           natsMsgHeader_Set(copy, keys[i], value) == NATS_OK;
    }
    free(static_cast<void*>(keys));
    ok = ok && natsConnection_PublishMsg(connection_, copy) == NATS_OK &&
         natsConnection_Flush(connection_) == NATS_OK;
    natsMsg_Destroy(copy);
    return ok;
  }

 private:
  natsConnection* connection_ = nullptr;
  natsSubscription* subscription_ = nullptr;
  std::vector<natsMsg*> captured_;
};

// The nonces an agent took go with it: a copy of a signed start replayed to
// the agent started again is refused as signed before it started, and starts
// nothing.
TEST_F(AgentProcessTest, ASignedCommandReplayedToARestartedAgentIsRefused) {
  const SignedSetup setup = MakeSignedSetup(scratch_, clientConfig_);
  const fs::path config = WriteConfig(kWeb + setup.agentTable, "agent.toml", {}, kSignedMessaging);
  Child& first = StartSignedAgent(config);
  Eavesdropper eavesdropper(shared_server->Url());
  ASSERT_EQ(Tool("svcup", "web", setup.operatorConfig), 0);
  natsMsg* start = eavesdropper.NextSignedCommand();
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(LogHas("web", "web1-up"));
  ASSERT_EQ(Tool("svcdown", "web", setup.operatorConfig), 0);
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(), 0);

  Child& second = StartSignedAgent(config);
  ASSERT_TRUE(eavesdropper.Replay(start));
  ASSERT_TRUE(
      second.WaitForErr("by=\"operator\" auth=before-start command=start base=\"web\" rc=9"))
      << second.Err();
  EXPECT_NE(second.Err().find("signed before this agent started"), std::string::npos);
  const std::string log = Log("web");
  EXPECT_EQ(log.find("web1-up"), log.rfind("web1-up")) << log;
  // The same command signed anew runs.
  EXPECT_EQ(Tool("svcup", "web", setup.operatorConfig), 0);
  EXPECT_EQ(Tool("svcdown", "web", setup.operatorConfig), 0);
}

// What an unprivileged user who got to the directories first could do to an
// agent run as root: a linked log taking the base's output into a root-only
// file, a forged state file naming a root process group for the next stop, a
// linked temporary truncating a root-only file. The agent refuses such
// directories at start, and at a reload once they became such.
TEST_F(AgentProcessTest, DirectoriesAnotherUserControlsAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for the agent and another user";
  const fs::path room = scratch_ / "room";  // as /var/lib, open to all but sticky
  fs::create_directory(room);
  chmod(room.c_str(), 01777);
  const fs::path secret = scratch_ / "secret";
  WriteText(secret, "root only\n");
  chmod(secret.c_str(), 0600);
  chmod(scratch_.c_str(), 0755);
  Child victim("/bin/sh", {"-c", "exec setsid sleep 120"}, scratch_ / "victim");
  ASSERT_TRUE(WaitUntil([&] { return agent::ReadProcStat(victim.Pid()).has_value(); }));
  const uint64_t victimStart = agent::ReadProcStat(victim.Pid())->startTime;

  const pid_t attacker = fork();
  if (attacker == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    for (const char* name : {"state", "log"}) {
      mkdir((room / name).c_str(), 0777);
      chmod((room / name).c_str(), 0777);
    }
    const bool planted = symlink(secret.c_str(), (room / "log" / "web.log").c_str()) == 0 &&
                         symlink(secret.c_str(), (room / "state" / "web.state.new").c_str()) == 0;
    std::ofstream(room / "state" / "web.state")
        << "0 " << victim.Pid() << " " << victimStart << "\n";
    _exit(planted ? 0 : 4);
  }
  int status = 0;
  waitpid(attacker, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string refused = " is owned by user 65534, not by this user 0; refused";
  const struct {
    const char* name;
    fs::path state;
    fs::path log;
    fs::path named;
  } cases[] = {
      {"their-state", room / "state", scratch_ / "log", room / "state"},
      {"their-log", scratch_ / "state", room / "log", room / "log"},
  };
  for (const auto& c : cases) {
    std::string text = ReadText(WriteConfig(kWeb, std::string(c.name) + ".toml"));
    text.replace(0, text.find("\n[messaging]"),
                 "state_directory = " + Toml(c.state.string()) + "\nlog_directory = " +
                     Toml(c.log.string()) + "\nallow_unauthenticated = true");
    const fs::path config = scratch_ / (std::string(c.name) + ".toml");
    WriteText(config, text);
    Child agent(SVCAGENTD_PATH, {"--config", config.string()}, scratch_ / c.name);
    EXPECT_EQ(agent.Wait(), 1) << c.name;
    EXPECT_NE(agent.Err().find(c.named.string() + refused), std::string::npos) << agent.Err();
  }
  EXPECT_EQ(ReadText(secret), "root only\n");
  EXPECT_TRUE(Alive(victim.Pid()));
  victim.Signal(SIGKILL);

  // Trusted at start, opened to others later: a reload is refused.
  Child& agent = StartAgent(WriteConfig(kWeb));
  chmod((scratch_ / "log").c_str(), 0777);
  agent.Signal(SIGHUP);
  EXPECT_TRUE(agent.WaitForErr("reload refused: " + (scratch_ / "log").string() +
                               " may be written by its group or by others; refused"))
      << agent.Err();
  chmod((scratch_ / "log").c_str(), 0750);
}

TEST_F(AgentProcessTest, VersionPrintsTheProjectVersionWithoutReadingAConfiguration) {
  Child version(SVCAGENTD_PATH, {"--version", "--config", "/no/such/file"}, scratch_ / "version");
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Out(), "svcagentd " TALVEN_PROJECT_VERSION "\n");
}

TEST_F(AgentProcessTest, CheckValidatesOwnKeysAndTheMessagingTable) {
  const fs::path good = WriteConfig(kWeb);
  Child valid(SVCAGENTD_PATH, {"--check", "--config", good.string()}, scratch_ / "check1");
  EXPECT_EQ(valid.Wait(), 0);
  EXPECT_NE(valid.Out().find("valid"), std::string::npos);

  // As root over a server that takes anyone, only when the file says so.
  if (geteuid() == 0) {
    std::string open = ReadText(good);
    open.erase(open.find("allow_unauthenticated = true\n"), 29);
    const fs::path unsafe = scratch_ / "unsafe.toml";
    WriteText(unsafe, open);
    Child refused(SVCAGENTD_PATH, {"--check", "--config", unsafe.string()}, scratch_ / "check0");
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(refused.Err().find("refusing to run as root over a messaging connection that "
                                 "authenticates nobody"),
              std::string::npos)
        << refused.Err();
    Child agent(SVCAGENTD_PATH, {"--config", unsafe.string()}, scratch_ / "refused-agent");
    EXPECT_EQ(agent.Wait(), 1);
    // With credentials it may.
    WriteText(scratch_ / "pw", "secret\n");
    WriteText(unsafe, open +
                          "[messaging.auth]\nuser = \"agent\"\npassword_file = \"pw\"\n"
                          "allow_unprivileged_local_server = true\n");
    Child withAuth(SVCAGENTD_PATH, {"--check", "--config", unsafe.string()}, scratch_ / "check00");
    EXPECT_EQ(withAuth.Wait(), 0) << withAuth.Err();
  }

  const fs::path bad = WriteConfig(kWeb + "colour = \"red\"\n", "bad.toml");
  Child own(SVCAGENTD_PATH, {"--check", "--config", bad.string()}, scratch_ / "check2");
  EXPECT_EQ(own.Wait(), 1);
  EXPECT_NE(own.Err().find("colour: unknown key"), std::string::npos) << own.Err();

  const fs::path badMessaging = scratch_ / "bad_messaging.toml";
  WriteText(badMessaging, "[messaging]\nservers = 5\n");
  Child library(SVCAGENTD_PATH, {"--check", "--config", badMessaging.string()},
                scratch_ / "check3");
  EXPECT_EQ(library.Wait(), 1);
  EXPECT_NE(library.Err().find("servers"), std::string::npos) << library.Err();
  EXPECT_NE(library.Err().find(":2:"), std::string::npos) << library.Err();

  // The library's settings in a file of their own.
  const fs::path libraryFile = scratch_ / "wtlipc.toml";
  WriteText(libraryFile, "servers = 5\n");
  const fs::path pointing = scratch_ / "pointing.toml";
  WriteText(pointing, "messaging_file = " + Toml(libraryFile.string()) + "\n" + kWeb);
  Child separate(SVCAGENTD_PATH, {"--check", "--config", pointing.string()}, scratch_ / "check4");
  EXPECT_EQ(separate.Wait(), 1);
  EXPECT_NE(separate.Err().find("wtlipc.toml:1:"), std::string::npos) << separate.Err();

  // Files that once crashed the check or hung it: one clear line each.
  const fs::path fifo = scratch_ / "fifo.toml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path toFifo = scratch_ / "to_fifo.toml";
  WriteText(toFifo, "messaging_file = " + Toml(fifo.string()) + "\n" + kWeb);
  const fs::path deep = WriteConfig(kWeb + DeepKey() + " = 1\n", "deep.toml");
  const struct {
    fs::path config;
    std::string line;
  } hostile[] = {{toFifo, fifo.string() + ":0: file: is not a regular file"},
                 {deep, ": syntax: a key of more than 32 dotted parts"}};
  int run = 4;
  for (const auto& c : hostile) {
    Child check(SVCAGENTD_PATH, {"--check", "--config", c.config.string()},
                scratch_ / ("check" + std::to_string(++run)));
    EXPECT_EQ(check.Wait(), 1) << c.config;
    EXPECT_NE(check.Err().find(c.line), std::string::npos) << check.Err();
  }
}

// A CA and the client certificate it issued (for client use) with its key,
// beside a second CA and a key of no certificate; EC keys, quick to make.
bool MakeClientCertificates(const fs::path& directory) {
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string commands =
      "cd '" + directory.string() + "' && for ca in ca otherca; do openssl req -x509" + ec +
      "-days 2 -subj /CN=$ca -keyout $ca.key -out $ca.pem || exit 1; done && openssl req" + ec +
      "-subj /CN=" + kSystem +
      " -keyout client.key -out client.csr && printf 'extendedKeyUsage=clientAuth\\n' > "
      "client.ext && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-days 2 -extfile client.ext -out client.pem && openssl genpkey -algorithm ec -pkeyopt "
      "ec_paramgen_curve:prime256v1 -out stray.key";
  return std::system((commands + " >/dev/null 2>&1").c_str()) == 0;
}

// Files the connection or the signing could not use, refused by --check
// with their cause rather than by the running agent with none.
TEST_F(AgentProcessTest, CheckRefusesTlsAndSigningFilesThatWouldNotDo) {
  const fs::path certs = scratch_ / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(MakeClientCertificates(certs));
  const auto path = [&](const char* file) { return (certs / file).string(); };
  const auto tls = [&](const char* ca, const char* key) {
    return "[messaging.tls]\nca = " + Toml(path(ca)) + "\ncert = " + Toml(path("client.pem")) +
           "\nkey = " + Toml(path(key)) + "\n";
  };
  const auto agentKey = signing::PrivateKey::Generate();
  const auto otherKey = signing::PrivateKey::Generate();
  ASSERT_TRUE(agentKey && otherKey);
  ASSERT_EQ(signing::WritePrivateKeyFile((scratch_ / "agent.key").string(), *agentKey), "");
  // The agent takes signed requests, and so signs its replies.
  WriteKeyList(scratch_ / "authorized_keys",
               signing::PublicKeyLine(otherKey->Public(), "alice") + "\n");
  const auto knownAs = [&](const signing::PrivateKey& key, const char* file) {
    WriteKeyList(scratch_ / file,
                 std::string(kSystem) + " " + signing::PublicKeyLine(key.Public(), "") + "\n");
    return "[messaging.signing]\nkey_file = \"agent.key\"\nauthorized_keys = "
           "\"authorized_keys\"\nknown_systems = \"" +
           std::string(file) + "\"\n";
  };
  const struct {
    const char* name;
    std::string table;
    std::vector<std::string> said;  // empty: valid
  } cases[] = {
      {"files that belong together", tls("ca.pem", "client.key") + knownAs(*agentKey, "known"), {}},
      {"a key of another certificate",
       tls("ca.pem", "stray.key"),
       {"messaging.tls.cert: the certificate " + path("client.pem") + " does not match the key " +
        path("stray.key")}},
      {"a certificate of another CA",
       tls("otherca.pem", "client.key"),
       {"messaging.tls.cert: the certificate " + path("client.pem") +
            " is not a client certificate of the CA in " + path("otherca.pem"),
        "unable to get local issuer certificate"}},
      {"a signing key the known systems do not give this system",
       knownAs(*otherKey, "known_other"),
       {"messaging.signing.key_file: " + (scratch_ / "agent.key").string() + ": not the key " +
        (scratch_ / "known_other").string() + " gives " + kSystem}},
  };
  int run = 0;
  for (const auto& c : cases) {
    const fs::path config = WriteConfig(c.table + kWeb, "files" + std::to_string(++run) + ".toml");
    Child check(SVCAGENTD_PATH, {"--check", "--config", config.string()},
                scratch_ / ("files-check" + std::to_string(run)));
    EXPECT_EQ(check.Wait(), c.said.empty() ? 0 : 1) << c.name << "\n" << check.Err();
    for (const std::string& text : c.said) {
      EXPECT_NE(check.Err().find(config.string() + ":"), std::string::npos) << c.name;
      EXPECT_NE(check.Err().find(text), std::string::npos) << c.name << "\n" << check.Err();
    }
  }
}

// A time the tools do not wait for is likely a mistake, but works: warned
// about with its line, the file still valid.
TEST_F(AgentProcessTest, CheckWarnsOfTimesLongerThanTheToolsWait) {
  const uint32_t wait = protocol::kToolsReplyWaitMs;
  const fs::path config = WriteConfig(Base("slow", Process(Idle("slow"), wait + 1)) +
                                      Base("quick", Process(Idle("quick"), wait) + "settle_ms = " +
                                                        std::to_string(wait + 1) + "\n"));
  const std::string text = ReadText(config);
  const auto lineOf = [&](const std::string& key) {
    const size_t at = text.find(key);
    return std::to_string(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n') + 1);
  };
  Child check(SVCAGENTD_PATH, {"--check", "--config", config.string()}, scratch_ / "check");
  EXPECT_EQ(check.Wait(), 0) << check.Err();
  const std::string later = " ms is longer than the " + std::to_string(wait) + " ms svcup and";
  for (const std::string& expected :
       {"warning: " + config.string() + ":" +
            lineOf("stop_timeout_ms = " + std::to_string(wait + 1)) +
            ": base[1].process[1].stop_timeout_ms: " + std::to_string(wait + 1) + later,
        "warning: " + config.string() + ":" + lineOf("settle_ms") +
            ": base[2].process[1].settle_ms: " + std::to_string(wait + 1) + later}) {
    EXPECT_NE(check.Err().find(expected), std::string::npos) << expected << "\n" << check.Err();
  }
  // A time the tools do wait for is not worth a word.
  EXPECT_EQ(check.Err().find("stop_timeout_ms: " + std::to_string(wait) + " ms"), std::string::npos)
      << check.Err();
}

// The server takes the connection but refuses the subscriptions of an
// address its permissions leave out: the agent serves the others and says
// which node at which address nobody can reach.
TEST_F(AgentProcessTest, ASubscriptionTheServerRefusesIsReportedWithItsAddress) {
  testing_support::NatsServer server(
      "authorization {\n  users = [\n    {user: agent, password: agent-pw, permissions: "
      "{subscribe: {allow: [\"talven.sys.>\", \"talven.addr._TCP._agent1.>\", "
      "\"talven.inbox.>\"]}}}\n  ]\n}\n");
  ASSERT_TRUE(server.Running()) << server.Log();
  WriteText(scratch_ / "pw", "agent-pw\n");
  fs::permissions(scratch_ / "pw", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path config = WriteConfig(kWeb, "agent.toml", {"TCP::agent2"},
                                      "[messaging.auth]\nuser = \"agent\"\npassword_file = "
                                      "\"pw\"\nallow_unprivileged_local_server = true\n");
  std::string text = ReadText(config);
  text.replace(text.find(shared_server->Url()), shared_server->Url().size(), server.Url());
  WriteText(config, text);
  Child& agent = StartAgent(config);
  const std::string refused =
      "wtlipc32: error: the messaging server refused the subscription to "
      "\"talven.addr._TCP._agent2._SvcMgr\"";
  EXPECT_TRUE(agent.WaitForErr(refused, std::chrono::seconds(5))) << agent.Err();
  EXPECT_NE(agent.Err().find("nothing sent to the node TCP::agent2::SvcMgr reaches this process"),
            std::string::npos)
      << agent.Err();
  // Only the address left out.
  EXPECT_EQ(agent.Err().find("_agent1"), std::string::npos) << agent.Err();
}

}  // namespace

// The list reply's records (protocol/svcmgr.h), as the test reads them.
struct Listed {
  uint32_t total = 0;
  std::string system;
  std::vector<std::pair<std::string, uint32_t>> bases;  // name, state
  std::vector<size_t> pidCounts;
};

Listed ReadList(const messaging::Command& reply) {
  Listed listed;
  if (reply.ReplyCount() == 0 || reply.ReplyParamSize(0) < 4) return listed;
  const auto* header = static_cast<const char*>(reply.ReplyParam(0));
  std::memcpy(&listed.total, header, 4);
  listed.system.assign(header + 4, reply.ReplyParamSize(0) - 4);
  for (uint32_t i = 1; i < reply.ReplyCount(); ++i) {
    const auto* record = static_cast<const char*>(reply.ReplyParam(i));
    uint32_t state = 0;
    uint32_t count = 0;
    std::memcpy(&state, record, 4);
    std::memcpy(&count, record + 4, 4);
    const size_t nameAt = protocol::kListRecordHeaderSize + 4 * count;
    listed.bases.emplace_back(std::string(record + nameAt, reply.ReplyParamSize(i) - nameAt),
                              state);
    listed.pidCounts.push_back(count);
  }
  return listed;
}

TEST_F(AgentProcessTest, ListsEveryBaseAndTheStatusNodeOnlyReports) {
  Child& agent = StartAgent(WriteConfig(kWeb + Base("idle", Process(Idle("idle")))));
  ASSERT_EQ(Tool("svcup", "web"), 0);

  for (const char* node : {protocol::kSvcMgrNodeName, protocol::kSvcStatNodeName}) {
    messaging::Command reply(protocol::kCommandList);
    EXPECT_EQ(Send(protocol::kCommandList, {}, &reply, node), protocol::kReturnDone) << node;
    const Listed listed = ReadList(reply);
    EXPECT_EQ(listed.total, 2u);
    EXPECT_EQ(listed.system, kSystem);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"idle", protocol::kStatusStopped}, {"web", protocol::kStatusRunning}};
    EXPECT_EQ(listed.bases, expected) << node;
    EXPECT_EQ(listed.pidCounts, (std::vector<size_t>{0, 2})) << node;
  }
  // A list takes no parameter.
  EXPECT_EQ(Send(protocol::kCommandList, {std::string("web") + '\0'}), protocol::kReturnMalformed);

  // "SvcStat" reports but never starts or stops.
  const std::string idle = std::string("idle") + '\0';
  EXPECT_EQ(Send(protocol::kCommandStart, {idle}, nullptr, protocol::kSvcStatNodeName),
            protocol::kReturnUnknownCommand);
  EXPECT_EQ(Send(protocol::kCommandStop, {std::string("web") + '\0'}, nullptr,
                 protocol::kSvcStatNodeName),
            protocol::kReturnUnknownCommand);
  messaging::Command status(protocol::kCommandStatus);
  EXPECT_EQ(Send(protocol::kCommandStatus, {idle}, &status, protocol::kSvcStatNodeName),
            protocol::kReturnDone);
  EXPECT_EQ(StatusOf("idle").state, protocol::kStatusStopped);
  EXPECT_EQ(StatusOf("web").state, protocol::kStatusRunning);
  EXPECT_TRUE(agent.WaitForErr("command=list base=\"\" rc=0")) << agent.Err();
  EXPECT_EQ(Tool("svcdown", "web"), 0);
}

TEST_F(AgentProcessTest, SvcstatReportsABaseASystemAndAFleetWithExitCodesForScripts) {
  Child& agent = StartAgent(WriteConfig(kWeb + Base("idle", Process(Idle("idle")))));
  ASSERT_EQ(Tool("svcup", "web"), 0);
  const Status web = StatusOf("web");
  ASSERT_EQ(web.pids.size(), 2u);
  const std::string pids = std::to_string(web.pids[0]) + "," + std::to_string(web.pids[1]);
  const std::string n = std::string("/N:") + kAddress;
  // Named without a '/', which would begin another option.
  fs::create_directories(scratch_ / "fleet");
  WriteText(scratch_ / "fleet" / "fleet.txt",
            "# the test's systems\n" + std::string(kAddress) + "\n\n  TCP::nobody  \n");

  // The since field holds the time the phase began: shown as T.
  const auto sinceMasked = [](const std::string& output) {
    static const std::regex since("\t(running|stopped)\t[0-9]+\t");
    return std::regex_replace(output, since, "\t$1\tT\t");
  };
  const std::string kNoDetail = "\t-\t-\t-\t-\t-\n";
  const std::string webLine = "SYS1\tweb\trunning\t" + pids + "\trunning\tT\t0\t-\trunning\n";
  const std::string idleLine = "SYS1\tidle\tstopped\t\tstopped\tT\t0\t-\tstopped\n";
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string output;
    std::string directory = {};
  };
  const Case cases[] = {
      {{n, "/BASE:web", "/BATCH"}, 0, webLine},
      {{n, "/BASE:idle", "/BATCH"}, 6, idleLine},
      {{n, "/BASE:none", "/BATCH"}, 5, "SYS1\tnone\tunknown-base\t" + kNoDetail},
      {{n, "/BATCH"}, 6, idleLine + webLine},
      // Nobody serves the address: the library says so at once.
      {{"/N:TCP::nobody", "/BATCH"}, 4, "TCP::nobody\t\tno-answer\t" + kNoDetail},
      {{"/FLEET:fleet.txt", "/BATCH"},
       4,
       idleLine + webLine + "TCP::nobody\t\tno-answer\t" + kNoDetail,
       "fleet"},
      {{"/FLEET:missing.txt", "/BATCH"}, 1, "missing.txt: cannot read the fleet file", "fleet"},
      {{n, "/WAIT:0"}, 1, "SVCSTAT /FLEET:File"},
  };
  for (const Case& c : cases) {
    const auto [code, output] = Stat(c.arguments, c.directory);
    EXPECT_EQ(code, c.exitCode) << c.arguments[0] << " " << c.arguments[1] << "\n" << output;
    if (c.exitCode == 1) {
      EXPECT_NE(output.find(c.output), std::string::npos) << output;
    } else {
      EXPECT_EQ(sinceMasked(output), c.output) << c.arguments[0] << " " << c.arguments[1];
    }
  }
  // Interactively: a table with a heading.
  const auto [code, table] = Stat({n});
  EXPECT_EQ(code, 6);
  EXPECT_NE(table.find("SYSTEM  BASE  STATE    PHASE    SINCE"), std::string::npos) << table;
  EXPECT_NE(table.find("\nSYS1    idle  stopped  stopped  "), std::string::npos) << table;
  EXPECT_NE(table.find("\nSYS1    web   running  running  "), std::string::npos) << table;

  // An agent that takes the request but never answers: the fleet run waits
  // its /WAIT and lists it as not answering.
  agent.Signal(SIGSTOP);
  const auto [paused, lines] = Stat({"/FLEET:fleet.txt", "/WAIT:500", "/BATCH"}, "fleet");
  agent.Signal(SIGCONT);
  EXPECT_EQ(paused, 4);
  EXPECT_EQ(lines, std::string(kAddress) + "\t\tno-answer\t" + kNoDetail +
                       "TCP::nobody\t\tno-answer\t" + kNoDetail);
  EXPECT_EQ(Tool("svcdown", "web"), 0);
}

namespace {

// A base the agent keeps running: `policy` holds its restart and boot keys,
// its one process settles within `settleMs`.
std::string Managed(const std::string& name, const std::string& policy, const std::string& script,
                    uint32_t settleMs = 30) {
  return "[[base]]\nname = " + Toml(name) + "\nbackend = \"process\"\n" + policy +
         Process(script, 500) + "settle_ms = " + std::to_string(settleMs) + "\n";
}

// Runs of a base so far: each run writes "<label>-up" to the base's log.
size_t Runs(const std::string& log, const std::string& label) {
  size_t count = 0;
  for (size_t at = log.find(label + "-up"); at != std::string::npos;
       at = log.find(label + "-up", at + 1)) {
    ++count;
  }
  return count;
}

// The first run ends as `how` says once the file `go` exists (at most 10 s
// later), so that it outlives its settle time on however busy a machine;
// every later run idles. The marker file tells the runs apart.
std::string EndsOnce(const std::string& label, const std::string& how, const fs::path& marker,
                     const fs::path& go) {
  return "echo " + label + "-up; if [ -e " + marker.string() + " ]; then " +
         Idle(label + "-again") + "; fi; touch " + marker.string() +
         "; for i in $(seq 500); do [ -e " + go.string() + " ] && break; sleep 0.02; done; " + how;
}

TEST_F(AgentProcessTest, EachRestartPolicyAnswersEachWayOfEndingAsDocumented) {
  struct Case {
    const char* policy;
    const char* way;
    const char* how;
    size_t runs;  // in all, the first included
    uint32_t state;
  };
  // The worker is one process: an idle loop's short sleeps would be members
  // of the session too, listed while they run and gone a moment later.
  const std::string leaveWorker = "(echo worker-up; exec sleep 120) & exit 0";
  const std::vector<Case> cases = {
      {"never", "exit0", "exit 0", 1, protocol::kStatusStopped},
      {"never", "exit1", "exit 1", 1, protocol::kStatusStopped},
      {"never", "kill", "kill -9 $$", 1, protocol::kStatusStopped},
      {"never", "leave", leaveWorker.c_str(), 1, protocol::kStatusRunning},
      {"on-failure", "exit0", "exit 0", 1, protocol::kStatusStopped},
      {"on-failure", "exit1", "exit 1", 2, protocol::kStatusRunning},
      {"on-failure", "kill", "kill -9 $$", 2, protocol::kStatusRunning},
      {"on-failure", "leave", leaveWorker.c_str(), 1, protocol::kStatusRunning},
      {"always", "exit0", "exit 0", 2, protocol::kStatusRunning},
      {"always", "exit1", "exit 1", 2, protocol::kStatusRunning},
      {"always", "kill", "kill -9 $$", 2, protocol::kStatusRunning},
      {"always", "leave", leaveWorker.c_str(), 1, protocol::kStatusRunning},
  };
  std::string bases;
  for (const Case& c : cases) {
    const std::string name = std::string(c.policy) + "-" + c.way;
    bases += Managed(name, "restart = \"" + std::string(c.policy) + "\"\nrestart_delay_ms = 20\n",
                     EndsOnce(name, c.how, scratch_ / (name + ".marker"), scratch_ / "go"));
  }
  Child& agent = StartAgent(WriteConfig(bases));
  for (const Case& c : cases) {
    ASSERT_EQ(Send(protocol::kCommandStart, std::string(c.policy) + "-" + c.way),
              protocol::kReturnDone);
  }
  // Every first run ends now (its leader gone, a worker left or not); those
  // restarted (20 ms later) run again.
  std::vector<pid_t> leaders;
  for (const Case& c : cases) {
    for (const pid_t pid : StatusOf(std::string(c.policy) + "-" + c.way).pids) {
      leaders.push_back(pid);
    }
  }
  WriteText(scratch_ / "go", "");
  for (const pid_t leader : leaders) {
    EXPECT_TRUE(WaitUntil([&] { return !Alive(leader); })) << "leader " << leader;
  }
  for (const Case& c : cases) {
    const std::string name = std::string(c.policy) + "-" + c.way;
    if (c.runs == 2) {
      EXPECT_TRUE(WaitUntil([&] { return Runs(Log(name), name) == 2; })) << name;
    }
  }
  // Long enough for a restart that should not come to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (const Case& c : cases) {
    const std::string name = std::string(c.policy) + "-" + c.way;
    EXPECT_EQ(Runs(Log(name), name), c.runs) << name;
    const Status status = StatusOf(name);
    EXPECT_EQ(status.state, c.state) << name;
    // A leader that left its worker: the worker's id is what runs.
    for (const pid_t pid : status.pids) EXPECT_TRUE(Alive(pid)) << name;
    if (c.runs == 2) {
      EXPECT_NE(agent.Err().find("supervise: base=\"" + name + "\" event=restarted try=1"),
                std::string::npos)
          << name;
    }
  }
  for (const Case& c : cases) Send(protocol::kCommandStop, std::string(c.policy) + "-" + c.way);
}

TEST_F(AgentProcessTest, ACrashLoopEndsFailedUntilTheNextStart) {
  const std::string policy =
      "restart = \"on-failure\"\nrestart_delay_ms = 10\nrestart_delay_max_ms = 40\n"
      "restart_burst = 3\nrestart_window_ms = 60000\n";
  Child& agent =
      StartAgent(WriteConfig(Managed("loop", policy, "echo loop-up; sleep 0.05; exit 3", 0)));
  EXPECT_EQ(Send(protocol::kCommandStart, "loop"), protocol::kReturnDone);
  ASSERT_TRUE(agent.WaitForErr("supervise: base=\"loop\" event=failed tries=3")) << agent.Err();
  // The delay doubles up to its ceiling; each end is told with its status.
  for (const char* line : {"exit=3 try=1 next_ms=10", "exit=3 try=2 next_ms=20",
                           "exit=3 try=3 next_ms=40", "exit=3 try=3 next=none"}) {
    EXPECT_NE(agent.Err().find(line), std::string::npos) << line;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Runs(Log("loop"), "loop"), 4u);
  EXPECT_EQ(StatusOf("loop").state, protocol::kStatusStopped);
  // svcup gives it its tries again.
  EXPECT_EQ(Send(protocol::kCommandStart, "loop"), protocol::kReturnDone);
  ASSERT_TRUE(WaitUntil([&] { return Runs(Log("loop"), "loop") >= 6; }));
  Send(protocol::kCommandStop, "loop");
}

// svcdown while the base waits for its next try, or is being restarted, or
// runs: whatever the timing, nothing runs afterwards, and nothing is started
// later.
TEST_F(AgentProcessTest, NoRestartEverFollowsAStop) {
  const std::string policy = "restart = \"always\"\nrestart_delay_ms = 5\nrestart_burst = 1000\n";
  Child& agent = StartAgent(WriteConfig(Managed("race", policy, "echo race-up; sleep 0.02", 0)));
  // A run lives 20 ms: on a busy machine it may end before the agent looks,
  // and the start is then reported failed; the policy restarts it either way.
  const auto started = [](uint32_t code) {
    return code == protocol::kReturnDone || code == protocol::kReturnStartFailed;
  };
  ASSERT_TRUE(started(Send(protocol::kCommandStart, "race")));
  // It is restarted indeed.
  ASSERT_TRUE(WaitUntil([&] { return Runs(Log("race"), "race") >= 3; })) << agent.Err();
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(started(Send(protocol::kCommandStart, "race"))) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 30));
    ASSERT_EQ(Send(protocol::kCommandStop, "race"), protocol::kReturnDone);
    const size_t runs = Runs(Log("race"), "race");
    const Status stopped = StatusOf("race");
    EXPECT_EQ(stopped.state, protocol::kStatusStopped) << "round " << round;
    if (round % 10 == 0) {
      // Longer than any pending delay: still no new run.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      EXPECT_EQ(Runs(Log("race"), "race"), runs) << "round " << round;
    }
  }
}

// A reboot: the agent and every process of its bases killed. The next agent
// serves at once and brings back exactly the bases wanted running, and those
// its boot key names.
TEST_F(AgentProcessTest, ANewAgentAfterARebootRestoresTheBasesWantedRunning) {
  const std::string bases = Managed("up", "", Idle("up")) + Managed("down", "", Idle("down")) +
                            Managed("always", "boot = \"start\"\n", Idle("always")) +
                            Managed("manual", "boot = \"never\"\n", Idle("manual"));
  const fs::path config = WriteConfig(bases);
  Child& first = StartAgent(config);
  for (const char* base : {"up", "down", "manual"}) {
    ASSERT_EQ(Send(protocol::kCommandStart, base), protocol::kReturnDone);
  }
  ASSERT_EQ(Send(protocol::kCommandStop, "down"), protocol::kReturnDone);
  std::vector<pid_t> running;
  for (const char* base : {"up", "manual"}) {
    for (const pid_t pid : StatusOf(base).pids) running.push_back(pid);
  }
  first.Signal(SIGKILL);
  first.Wait();
  for (const pid_t pid : running) kill(-pid, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] {
    return std::none_of(running.begin(), running.end(), [](pid_t pid) { return Alive(pid); });
  }));

  Child& second = StartAgent(config);
  ASSERT_TRUE(second.WaitForErr("event=restore at=boot")) << second.Err();
  ASSERT_TRUE(WaitUntil([&] {
    return StatusOf("up").state == protocol::kStatusRunning &&
           StatusOf("always").state == protocol::kStatusRunning;
  })) << second.Err();
  EXPECT_EQ(StatusOf("down").state, protocol::kStatusStopped);
  EXPECT_EQ(StatusOf("manual").state, protocol::kStatusStopped);
  EXPECT_EQ(Runs(Log("up"), "up"), 2u);
  EXPECT_EQ(Runs(Log("down"), "down"), 1u);
  for (const char* base : {"up", "always"}) Send(protocol::kCommandStop, base);
}

TEST_F(AgentProcessTest, AReloadThatChangesTheRestartPolicyGivesAFailedBaseItsTriesAgain) {
  const auto config = [&](uint32_t burst) {
    return WriteConfig(Managed("flaky",
                               "restart = \"on-failure\"\nrestart_delay_ms = 10\nrestart_burst = " +
                                   std::to_string(burst) + "\n",
                               "echo flaky-up; sleep 0.05; exit 1", 0));
  };
  Child& agent = StartAgent(config(1));
  ASSERT_EQ(Send(protocol::kCommandStart, "flaky"), protocol::kReturnDone);
  ASSERT_TRUE(agent.WaitForErr("base=\"flaky\" event=failed tries=1")) << agent.Err();
  EXPECT_EQ(Runs(Log("flaky"), "flaky"), 2u);
  config(2);
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForErr("base=\"flaky\" event=failed tries=2")) << agent.Err();
  EXPECT_NE(agent.Err().find("event=restore at=reload"), std::string::npos);
  // Two tries by the new policy: the one at the reload, and one more.
  EXPECT_EQ(Runs(Log("flaky"), "flaky"), 4u);
}

}  // namespace

// A metric's value in a scrape, by its name and labels as written; nothing
// when the series is not there.
std::optional<std::string> Sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return std::nullopt;
}

TEST_F(AgentProcessTest, MetricsCountWhatWasDoneAndPassPromtool) {
  // A name that needs escaping in a label: a quote, a backslash, a line feed.
  const std::string odd = "q\"b\\s\nx";
  const fs::path config = WriteConfig(kWeb + Base(odd, Process(Idle("odd"))));
  WriteText(config, "metrics_listen = \"127.0.0.1:0\"\n" + ReadText(config));
  Child& agent = StartAgent(config);
  ASSERT_TRUE(agent.WaitForErr("metrics: http://127.0.0.1:")) << agent.Err();
  const std::string err = agent.Err();
  const size_t at = err.find("metrics: http://127.0.0.1:") + 26;
  const int port = std::stoi(err.substr(at));

  EXPECT_EQ(Tool("svcup", "web"), 0);
  EXPECT_EQ(Tool("svcup", "web"), 0);  // already running
  EXPECT_EQ(Tool("svcdown", "web"), 0);
  EXPECT_EQ(Send(protocol::kCommandStart, "no-such-base"), protocol::kReturnUnknownBase);
  EXPECT_EQ(Send(protocol::kCommandStop, std::vector<std::string>{"web"}),
            protocol::kReturnMalformed);
  EXPECT_EQ(StatusOf("web").returnCode, protocol::kReturnDone);
  ASSERT_TRUE(agent.WaitForErr("command=status base=\"web\" rc=0")) << agent.Err();

  httplib::Client client("127.0.0.1", port);
  const httplib::Result got = client.Get("/metrics");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  ASSERT_EQ(got->status, 200);
  const std::string scrape = got->body;
  const struct {
    const char* series;
    const char* value;
  } expected[] = {
      {"talven_agent_commands_total{command=\"start\",outcome=\"done\",code=\"0\"}", "2"},
      {"talven_agent_commands_total{command=\"stop\",outcome=\"done\",code=\"0\"}", "1"},
      {"talven_agent_commands_total{command=\"start\",outcome=\"refused\",code=\"2\"}", "1"},
      {"talven_agent_commands_total{command=\"stop\",outcome=\"refused\",code=\"1\"}", "1"},
      {"talven_agent_commands_total{command=\"status\",outcome=\"done\",code=\"0\"}", "1"},
      {"talven_agent_refusals_total{reason=\"malformed\"}", "1"},
      {"talven_agent_refusals_total{reason=\"not_allowed\"}", "0"},
      {"talven_agent_command_duration_seconds_count{command=\"start\"}", "3"},
      {"talven_agent_command_duration_seconds_bucket{command=\"stop\",le=\"+Inf\"}", "2"},
      {"talven_agent_base_state{base=\"web\",state=\"stopped\"}", "1"},
      {"talven_agent_base_state{base=\"web\",state=\"running\"}", "0"},
      {"talven_agent_base_state{base=\"q\\\"b\\\\s\\nx\",state=\"stopped\"}", "1"},
      {"talven_agent_base_restarts_total{base=\"web\"}", "0"},
      {"talven_agent_base_queue_length{base=\"web\"}", "0"},
  };
  for (const auto& entry : expected) {
    SCOPED_TRACE(entry.series);
    EXPECT_EQ(Sample(scrape, entry.series), entry.value) << scrape;
  }
  // No series for what did not happen (a status never refused).
  EXPECT_EQ(scrape.find("command=\"status\",outcome=\"refused\""), std::string::npos);

  // The format, as Prometheus' own checker reads it.
  const fs::path file = scratch_ / "scrape.prom";
  WriteText(file, scrape);
  Child check("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", file.string()},
              scratch_ / "promtool");
  EXPECT_EQ(check.Wait(), 0) << check.Out() << check.Err() << scrape;
}
