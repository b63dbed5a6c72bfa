// "NetMgr" between whole agents: two svcagentd processes on one real
// nats-server play the systems ALPHA and BETA. The test's own node, on
// system ALPHA, asks ALPHA's "NetMgr"; the real svcdown does too.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "child.h"
#include "messaging/command.h"
#include "messaging/message_format.h"
#include "messaging/service_node.h"
#include "nodes/netmgr_node.h"
#include "shared_nats_server.h"

namespace {

namespace fs = std::filesystem;
using agent_test::Child;
using agent_test::ReadText;
using agent_test::shared_server;
using agent_test::WriteText;

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new agent_test::SharedServerEnvironment);

struct System {
  const char* name;
  const char* address;  // TCP
};
constexpr System kAlpha{"ALPHA", "alpha.test"};
constexpr System kBeta{"BETA", "beta.test"};

std::string SystemTable(const std::string& prefix, const System& system) {
  return "[" + prefix + "system]\nname = \"" + system.name +
         "\"\naddresses = [\"TCP::" + system.address + "\"]\ndefault_addresses = false\n";
}

struct Answer {
  uint32_t returnCode = 0;
  std::optional<std::string> name;
  uint32_t source = 0xFFFFFFFFu;
};

class NetMgrProcessTest : public agent_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_NE(shared_server, nullptr);
    ASSERT_TRUE(shared_server->Running()) << shared_server->Log();
    clientConfig_ = scratch_ / "client.toml";
    WriteText(clientConfig_,
              "servers = [\"" + shared_server->Url() + "\"]\n" + SystemTable("", kAlpha));
    // Read by the library when this process binds it, with the first node.
    setenv("WTLIPC_CONFIG", clientConfig_.c_str(), 1);
    fs::create_directories(scratch_ / "tools");
    for (const char* file : {SVCDOWN_PATH, NATS_LIBRARY_PATH}) {
      fs::copy_file(file, scratch_ / "tools" / fs::path(file).filename());
    }
    StartAgent(kAlpha, "[netmgr.names]\n\"tcp::Legacy.Test\" = \"LEGACY\"\n");
    StartAgent(kBeta, "");
    asker_ = std::make_unique<messaging::ServiceNode>("NetMgrAsker", 0);
    ASSERT_TRUE(asker_->IsRegistered());
  }

  void TearDown() override {
    asker_.reset();
    agents_.clear();
    ScratchTest::TearDown();
  }

  // An agent with one base that never runs: stopping it always succeeds.
  void StartAgent(const System& system, const std::string& extra) {
    const fs::path directory = scratch_ / system.name;
    fs::create_directories(directory);
    const fs::path config = directory / "agent.toml";
    WriteText(config, "state_directory = \"" + (directory / "state").string() +
                          "\"\nlog_directory = \"" + (directory / "log").string() +
                          "\"\nallow_unauthenticated = true\n[messaging]\nservers = [\"" +
                          shared_server->Url() + "\"]\nconnect_timeout_ms = 2000\n" +
                          SystemTable("messaging.", system) + extra +
                          "[[base]]\nname = \"IDLE\"\nbackend = \"process\"\n"
                          "[[base.process]]\ncommand = [\"/bin/sleep\", \"300\"]\n");
    agents_.push_back(std::make_unique<Child>(
        SVCAGENTD_PATH, std::vector<std::string>{"--config", config.string()}, directory / "run"));
    EXPECT_TRUE(agents_.back()->WaitForErr("svcagentd: started:")) << agents_.back()->Err();
  }

  Answer AskName(const std::string& type, const std::string& address) {
    messaging::Command query(protocol::kQuerySystemName);
    query.SetDestination(protocol::kNetMgrNodeName);
    query.AddRequestParamCopy(type.c_str(), static_cast<uint32_t>(type.size() + 1));
    query.AddRequestParamCopy(address.c_str(), static_cast<uint32_t>(address.size() + 1));
    asker_->Send(query);
    Answer answer;
    answer.returnCode = query.ReturnCode();
    answer.name = protocol::DecodeNameReply(query.ReplyParam(0), query.ReplyParamSize(0));
    if (query.ReplyParamSize(0) >= 4)
      answer.source = messaging::wire::Read32(query.ReplyParam(0), 0);
    return answer;
  }

  fs::path clientConfig_;
  std::vector<std::unique_ptr<Child>> agents_;
  std::unique_ptr<messaging::ServiceNode> asker_;
};

TEST_F(NetMgrProcessTest, AnswersFromThisSystemTheOtherSystemAndTheTable) {
  struct Case {
    const char* address;
    uint32_t returnCode;
    const char* name;
    protocol::NameSource source;
  };
  const Case cases[] = {
      {"alpha.test", 0, "ALPHA", protocol::NameSource::ThisSystem},
      {"ALPHA.test", 0, "ALPHA", protocol::NameSource::ThisSystem},
      {"beta.test", 0, "BETA", protocol::NameSource::AskedSystem},
      {"legacy.test", 0, "LEGACY", protocol::NameSource::StaticTable},
      {"nowhere.test", protocol::kNetMgrUnknownAddress, nullptr, protocol::NameSource::ThisSystem},
  };
  for (const Case& c : cases) {
    const Answer answer = AskName("TCP", c.address);
    EXPECT_EQ(answer.returnCode, c.returnCode) << c.address;
    if (!c.name) continue;
    EXPECT_EQ(answer.name, c.name) << c.address;
    EXPECT_EQ(answer.source, static_cast<uint32_t>(c.source)) << c.address;
  }
  EXPECT_EQ(AskName("TCP", "x::NetMgr").returnCode, protocol::kNetMgrMalformedQuery);
}

TEST_F(NetMgrProcessTest, ToolNamesTheOtherSystemAsItsNetMgrSays) {
  Child run(scratch_ / "tools" / "svcdown",
            {std::string("/N:TCP::") + kBeta.address, "/BASE:IDLE", "/BATCH"}, scratch_ / "run",
            {{"WTLIPC_CONFIG", clientConfig_.string()}});
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(ReadText(scratch_ / "tools" / "SYSNAME.OUT"), kBeta.name);
}

TEST_F(NetMgrProcessTest, ReloadOnHangupReplacesTheTable) {
  ASSERT_EQ(AskName("TCP", "legacy.test").name, "LEGACY");
  const fs::path config = scratch_ / kAlpha.name / "agent.toml";
  std::string text = ReadText(config);
  text.replace(text.find("\"LEGACY\""), 8, "\"RENAMED\"");
  WriteText(config, text);
  agents_.front()->Signal(SIGHUP);
  EXPECT_TRUE(
      agent_test::WaitUntil([&] { return AskName("TCP", "legacy.test").name == "RENAMED"; }));
}

}  // namespace
