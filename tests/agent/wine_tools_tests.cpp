// The Windows programs against real Linux peers: svcdown.exe and svcup.exe
// of the Windows build run under Wine with its networked WTLIPC32.DLL,
// beside a real nats-server and a real svcagentd on 127.0.0.1.
// scripts/test-windows.sh runs these with TALVEN_WINDOWS_BIN naming the
// Windows build's bin/ (and TALVEN_WINE the wine command) while its
// wineserver runs; without them every test is skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "child.h"
#include "nats_server.h"
#include "shared_nats_server.h"
#include "signing/signing.h"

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
// The tools' exit codes.
constexpr int kDone = 0;
constexpr int kNoLibrary = 2;
constexpr int kLayerFailure = 4;
constexpr int kRefused = 5;

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new agent_test::SharedServerEnvironment);

std::string Toml(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The same file as a Windows program sees it: Wine maps drive Z: to "/".
std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

class WineToolsTest : public agent_test::ScratchTest {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TALVEN_WINDOWS_BIN");
    const char* wine = std::getenv("TALVEN_WINE");
    if (bin == nullptr || *bin == '\0' || wine == nullptr || *wine == '\0') {
      GTEST_SKIP() << "TALVEN_WINDOWS_BIN and TALVEN_WINE unset: run scripts/test-windows.sh";
    }
    ScratchTest::SetUp();
    wine_ = wine;
    ASSERT_NE(shared_server, nullptr);
    ASSERT_TRUE(shared_server->Running()) << shared_server->Log();
    fs::create_directories(scratch_ / "tools");
    for (const char* file : {"svcdown.exe", "svcup.exe", "WTLIPC32.DLL"}) {
      fs::copy_file(fs::path(bin) / file, scratch_ / "tools" / file);
    }
    // The tools ask the NetMgr of their own system for the target's name:
    // the agent's, as the station's system here.
    clientConfig_ = ClientConfig(
        "client.toml", "[system]\nname = " + Toml(kSystem) + "\ndefault_addresses = false\n");
  }

  void TearDown() override {
    if (IsSkipped()) return;
    if (HasFailure() && agent_) ADD_FAILURE() << "agent's standard error:\n" << agent_->Err();
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(), 0);
    }
    // Whatever a failed test left of the base goes with it.
    if (const pid_t pid = BasePid(); Alive(pid)) kill(pid, SIGKILL);
    ScratchTest::TearDown();
  }

  fs::path ClientConfig(const std::string& name, const std::string& extra,
                        const std::string& servers = {}) {
    const fs::path path = scratch_ / name;
    WriteText(path, "servers = [" + (servers.empty() ? Toml(shared_server->Url()) : servers) +
                        "]\n" + extra);
    return path;
  }

  // An agent serving SYS1 at TCP::agent1 with the base "web", one process
  // that writes its process id into web.pid and runs until stopped (two
  // minutes at most); through `server` (default: the shared one), with
  // `auth` as its [messaging.auth] table.
  void StartAgent(const std::string& server = {}, const std::string& auth = {}) {
    const fs::path config = scratch_ / "agent.toml";
    WriteText(config,
              "state_directory = " + Toml((scratch_ / "state").string()) +
                  "\nlog_directory = " + Toml((scratch_ / "log").string()) +
                  "\nallow_unauthenticated = true\n[messaging]\nservers = [" +
                  Toml(server.empty() ? shared_server->Url() : server) + "]\n" + auth +
                  "[messaging.system]\nname = " + Toml(kSystem) + "\naddresses = [" +
                  Toml(kAddress) + "]\ndefault_addresses = false\n" +
                  "[[base]]\nname = \"web\"\nbackend = \"process\"\n[[base.process]]\n" +
                  "command = [\"/bin/sh\", \"-c\", " +
                  Toml("echo $$ > " + (scratch_ / "web.pid").string() + "; exec sleep 120") +
                  "]\ndirectory = \"/\"\n");
    agent_ = std::make_unique<Child>(
        SVCAGENTD_PATH, std::vector<std::string>{"--config", config.string()}, scratch_ / "agent");
    ASSERT_TRUE(agent_->WaitForErr("svcagentd: started:")) << agent_->Err();
  }

  // svcdown.exe or svcup.exe in batch mode under Wine: its exit code, -1
  // when it did not end within 60 s; its standard error in `err`.
  int Tool(const char* tool, const std::string& address, const std::string& base,
           const fs::path& config, std::string* err = nullptr) {
    Child run(
        wine_, {(scratch_ / "tools" / tool).string(), "/N:" + address, "/BASE:" + base, "/BATCH"},
        scratch_ / ("run" + std::to_string(++runs_)), {{"WTLIPC_CONFIG", WindowsPath(config)}});
    const int code = run.Wait(std::chrono::seconds(60));
    if (err != nullptr) *err = run.Err();
    return code;
  }

  int Tool(const char* tool, const std::string& base) {
    return Tool(tool, kAddress, base, clientConfig_);
  }

  pid_t BasePid() const {
    const std::string text = ReadText(scratch_ / "web.pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
  }

  fs::path SystemNameFile() const { return scratch_ / "tools" / "SYSNAME.OUT"; }

  std::string wine_;
  fs::path clientConfig_;
  std::unique_ptr<Child> agent_;
  int runs_ = 0;
};

// A test user's NKey pair, made for these tests only.
constexpr const char* kNKeyPublic = "UB22CEZDE7LM37E4T6AUWRWBAQCSZFD43K5VNJSDRMXIWJXMFYTOX2DT";
constexpr const char* kNKeySeed = "SUADT4644MCCULBPVLL3FHL3YO7C6Y2ETWXWREAIYGKVREC3RQ7BV4R2JA";

TEST_F(WineToolsTest, StopAndStartARealProcessBase) {
  StartAgent();
  ASSERT_EQ(Tool("svcup.exe", "web"), kDone);
  // The system's name, from its NetMgr, beside the program.
  EXPECT_EQ(ReadText(SystemNameFile()), kSystem);
  ASSERT_TRUE(WaitUntil([&] { return Alive(BasePid()); }));
  const pid_t first = BasePid();

  EXPECT_EQ(Tool("svcdown.exe", "web"), kDone);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(first); }));
  fs::remove(SystemNameFile());
  EXPECT_EQ(Tool("svcdown.exe", "web"), kDone);  // already stopped
  EXPECT_EQ(ReadText(SystemNameFile()), kSystem);

  // A station with its own name and addresses (GetComputerNameEx,
  // GetAdaptersAddresses), whose system no NetMgr serves, writes the
  // address in place of the name.
  fs::remove(SystemNameFile());
  ASSERT_EQ(Tool("svcup.exe", kAddress, "web", ClientConfig("station.toml", "")), kDone);
  EXPECT_EQ(ReadText(SystemNameFile()), kAddress);
  ASSERT_TRUE(WaitUntil([&] { return BasePid() != first && Alive(BasePid()); }));
  EXPECT_EQ(Tool("svcdown.exe", "web"), kDone);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(BasePid()); }));
}

TEST_F(WineToolsTest, FailuresEndWithTheirExitCodesAndWriteNoSystemName) {
  StartAgent();
  // Only the fast failure can end the nobody-serving case within the bound:
  // the time-out for its destinations is longer.
  const std::string longWait =
      "[timeouts]\n\"TCP::nowhere::SvcMgr\" = 600000\n\"TCP::nowhere::NetMgr\" = 600000\n";
  const std::string noTls = "TLS is not available in this build of the library";
  const std::string ca = (scratch_ / "ca.pem").string();
  WriteText(ca, "not read\n");
  WriteText(scratch_ / "svc.pw", "s3cret-pw\n");
  const struct {
    const char* label;
    const char* address;
    const char* base;
    fs::path config;
    int exitCode;
    std::string error;  // in standard error
  } cases[] = {
      {"unknown base", kAddress, "no-such-base", clientConfig_, kRefused, ""},
      {"nobody serving", "TCP::nowhere", "web", ClientConfig("nowhere.toml", longWait),
       kLayerFailure, ""},
      {"no server", kAddress, "web", ClientConfig("closed.toml", "", Toml("nats://127.0.0.1:1")),
       kNoLibrary, ""},
      {"tls:// server", kAddress, "web",
       ClientConfig("tls-url.toml", "",
                    Toml("tls://127.0.0.1:" + std::to_string(shared_server->Port()))),
       kNoLibrary, "servers: " + noTls},
      {"[tls] section", kAddress, "web", ClientConfig("tls.toml", "[tls]\nca = " + Toml(ca) + "\n"),
       kNoLibrary, "tls: " + noTls},
      {"password", kAddress, "web",
       ClientConfig("password.toml", "[auth]\nuser = \"svc\"\npassword_file = \"svc.pw\"\n"),
       kNoLibrary, "auth: a password needs TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string err;
    EXPECT_EQ(Tool("svcup.exe", c.address, c.base, c.config, &err), c.exitCode) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
    EXPECT_FALSE(fs::exists(SystemNameFile()));
  }
  EXPECT_FALSE(Alive(BasePid()));  // nothing was started
}

// Without TLS the station still authenticates: it signs the server's
// challenge with its NKey (the client's own Ed25519 code).
TEST_F(WineToolsTest, AServerAdmittingOnlyAnNKeyAdmitsTheStationBySignature) {
  testing_support::NatsServer server(
      "authorization {\n  users = [ { nkey: " + std::string(kNKeyPublic) + " } ]\n}\n");
  ASSERT_TRUE(server.Running()) << server.Log();
  WriteText(scratch_ / "user.nk", std::string(kNKeySeed) + "\n");
  const std::string auth = "nkey = " + Toml(kNKeyPublic) +
                           "\nnkey_seed = " + Toml((scratch_ / "user.nk").string()) + "\n";
  StartAgent(server.Url(), "[messaging.auth]\n" + auth);
  const std::string station = "[system]\nname = " + Toml(kSystem) + "\ndefault_addresses = false\n";
  const fs::path signing = ClientConfig(
      "nkey.toml", station + "[auth]\nnkey = " + Toml(kNKeyPublic) + "\nnkey_seed = \"user.nk\"\n",
      Toml(server.Url()));
  const fs::path anonymous = ClientConfig("anonymous.toml", station, Toml(server.Url()));

  EXPECT_EQ(Tool("svcup.exe", kAddress, "web", anonymous), kNoLibrary);
  EXPECT_FALSE(Alive(BasePid()));
  ASSERT_EQ(Tool("svcup.exe", kAddress, "web", signing), kDone);
  EXPECT_EQ(ReadText(SystemNameFile()), kSystem);
  ASSERT_TRUE(WaitUntil([&] { return Alive(BasePid()); }));
  const pid_t pid = BasePid();
  EXPECT_EQ(Tool("svcdown.exe", kAddress, "web", signing), kDone);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }));
}

// Without TLS on Windows, signatures protect the station's commands: its
// library (libgcrypt) signs what the agent's (libsodium) checks, and checks
// the agent's replies against the key it knows for the system.
TEST_F(WineToolsTest, AWindowsStationSignsItsCommandsAndChecksTheReplies) {
  const auto agentKey = signing::PrivateKey::Generate();
  const auto stationKey = signing::PrivateKey::Generate();
  const auto otherKey = signing::PrivateKey::Generate();
  ASSERT_TRUE(agentKey && stationKey && otherKey);
  ASSERT_EQ(signing::WritePrivateKeyFile((scratch_ / "agent.key").string(), *agentKey), "");
  ASSERT_EQ(signing::WritePrivateKeyFile((scratch_ / "station.key").string(), *stationKey), "");
  WriteKeyList(scratch_ / "authorized_keys",
               signing::PublicKeyLine(stationKey->Public(), "station") + "\n");
  const auto knownSystems = [&](const std::string& name, const signing::PrivateKey& key) {
    WriteKeyList(scratch_ / name, std::string(kSystem) + "," + kAddress + " " +
                                      signing::PublicKeyLine(key.Public(), "") + "\n");
    return Toml(WindowsPath(scratch_ / name));
  };
  // The agent refuses what was signed before it started, allowing 100 ms for
  // the clocks here; a Wine program takes longer than that to start.
  StartAgent({}, "clock_skew_ms = 100\n[messaging.signing]\nkey_file = " +
                     Toml((scratch_ / "agent.key").string()) +
                     "\nauthorized_keys = " + Toml((scratch_ / "authorized_keys").string()) +
                     "\n[[authorization.rule]]\nwho = [\"station\"]\ncommands = [\"*\"]\n"
                     "bases = [\"*\"]\n");
  const std::string station = "[system]\nname = " + Toml(kSystem) +
                              "\ndefault_addresses = false\n[signing]\nkey_file = " +
                              Toml(WindowsPath(scratch_ / "station.key")) + "\nknown_systems = ";
  const fs::path signedConfig =
      ClientConfig("signed.toml", station + knownSystems("known", *agentKey) + "\n");
  const fs::path wrongKey =
      ClientConfig("wrong.toml", station + knownSystems("known-wrong", *otherKey) + "\n");

  ASSERT_EQ(Tool("svcup.exe", kAddress, "web", signedConfig), kDone);
  ASSERT_TRUE(agent_->WaitForErr("by=\"station\" auth=verified command=start base=\"web\" rc=0"))
      << agent_->Err();
  ASSERT_TRUE(WaitUntil([&] { return Alive(BasePid()); }));
  const pid_t pid = BasePid();
  fs::remove(SystemNameFile());

  // Unsigned: refused by the agent. Its reply signed by another key than the
  // one the station knows for SYS1: refused by the station.
  EXPECT_EQ(Tool("svcdown.exe", "web"), kRefused);
  ASSERT_TRUE(agent_->WaitForErr("auth=unsigned command=stop base=\"web\" rc=9"));
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Tool("svcup.exe", kAddress, "web", wrongKey), kLayerFailure);
  EXPECT_FALSE(fs::exists(SystemNameFile()));

  EXPECT_EQ(Tool("svcdown.exe", kAddress, "web", signedConfig), kDone);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }));
}

}  // namespace
