// The real svcdown and svcup through a real server against peers of the
// test's own: outcomes, fast failures, a server going away, TLS and
// credentials, and configuration errors.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "nats_fixture.h"
#include "raw_client.h"

namespace nats_tests {
namespace {

namespace fs = std::filesystem;

// A request that fails fast ends long before the tool's own time-out of
// 10 seconds; this bound only tells the two apart.
constexpr std::chrono::milliseconds kWellBeforeTimeout{5000};

struct OutcomeCase {
  const char* tool;
  const char* returnCode;  // of the SvcMgr peer; null: no SvcMgr
  int exitCode;
};

// Each round starts a SvcMgr with another return code and runs one tool against it. NetMgr stays
// up throughout and supplies the system name that ends up in SYSNAME.OUT.
TEST_F(NatsTest, ToolsReportTheOutcomeOfTheirCommand) {
  const auto local = Config("local.toml", kLocal);
  StartPeer("NetMgr", local, {"--system", "SYS1"});
  // Return codes 5 and 0x1234 both give exit code 5, so the exit code is the tool's own verdict
  // and not a copy: the low byte of 0x1234 would be 52.
  const OutcomeCase cases[] = {
      {"svcdown", "0", 0}, {"svcup", "0", 0}, {"svcdown", "5", 5}, {"svcup", "0x1234", 5}};
  int run = 0;
  for (const OutcomeCase& c : cases) {
    ChildProcess& svcMgr = StartPeer("SvcMgr", Config("sys1.toml", kSys1), {"--rc", c.returnCode});
    // A fresh name gives each run its own directory. Otherwise the SYSNAME.OUT of an earlier
    // success would still be there when a failing run is checked for having written none.
    const std::string name = "run" + std::to_string(++run);
    const Finished result = RunTool(c.tool, {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, local, name);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.tool << " " << c.returnCode << result.err;
    const fs::path sysname = ToolDirectory(name) / "SYSNAME.OUT";
    if (c.exitCode == 0) {
      // rfind with position 0 tests for a prefix, so whatever follows the name in the file is left
      // open.
      EXPECT_EQ(ReadText(sysname).rfind("SYS1", 0), 0u) << ReadText(sysname);
    } else {
      EXPECT_FALSE(fs::exists(sysname));
    }
    // The peer has to go before the next round, or two SvcMgr nodes with different return codes
    // would be up at once.
    svcMgr.Terminate();
  }
}

// The answer to another command (a status: the state and process ids) with
// the stop's id never passes as the stop's outcome.
TEST_F(NatsTest, AReplyOfAnotherFormIsNotTakenAsTheOutcomeOfAStop) {
  RawClient agent(server_->Url());
  // Subscribing before the tool starts ensures that its request finds a listener. The wildcard
  // takes in the address subjects of all types, hosts and nodes.
  natsSubscription* requests = agent.Subscribe("talven.addr.>");
  // The explicit length keeps the NUL bytes; without it the string would end after the first byte.
  const std::string running("\1\0\0\0", 4);
  // Read low byte first, these four bytes are 0x3039, or 12345.
  const std::string pid("\x39\x30\0\0", 4);
  // A state with a process id, a state alone, and two plain texts: the middle one differs in the
  // number of parameters, the last in their content.
  const std::vector<std::string> replies[] = {{running, pid}, {running}, {"done", "x"}};
  int run = 0;
  for (const std::vector<std::string>& params : replies) {
    // RunTool blocks until the tool has ended, so the reply has to come from another thread in the
    // meantime.
    std::thread answer([&] {
      const auto [request, inbox] = RawClient::Next(requests);
      // A request shorter than a header is left unanswered, since reading the header would run
      // past its end.
      if (request.size() < messaging::kHeaderSize) return;
      const messaging::MessageHeader h = messaging::MessageHeader::Read(request.data());
      // The reply goes to the request's own inbox under its own message id, so neither of these
      // marks it as belonging to another command.
      agent.Publish(inbox, "",
                    MessageWithParams(1, "SvcMgr", "SvcDownBatch", h.messageId, 0, params));
    });
    const std::string name = "run" + std::to_string(++run);
    const Finished result = RunTool("svcdown", {"/N:TCP::sys1", "/BASE:B1", "/BATCH"},
                                    Config("local.toml", kLocal), name);
    // The thread refers to variables of this round, and destroying a thread that was not joined
    // would end the whole program.
    answer.join();
    EXPECT_EQ(result.exitCode, 5) << run << result.err;
    EXPECT_FALSE(fs::exists(ToolDirectory(name) / "SYSNAME.OUT")) << run;
  }
}

TEST_F(NatsTest, NobodyServingFailsFastWithTheAddressAsSystemName) {
  // No NetMgr anywhere and no SvcMgr at the address: both requests come back
  // at once as failures; the address stands in for the system name.
  const Finished result =
      RunTool("svcdown", {"/N:TCP::nowhere", "/BASE:B1"}, Config("local.toml", kLocal));
  EXPECT_EQ(result.exitCode, 4) << result.err;
  EXPECT_NE(result.err.find("TCP::nowhere"), std::string::npos) << result.err;
  // Exit code 4 also stands for a request that expired, as in
  // ServerStoppedDuringTheWaitEndsByExpiry, so only the time taken shows that this one failed at
  // once.
  EXPECT_LT(result.took, kWellBeforeTimeout);
}

TEST_F(NatsTest, NoServerGivesExitTwoAndSaysWhichServerAndWhy) {
  const std::string url = server_->Url();
  server_->Stop();
  const auto local = Config("local.toml", kLocal);
  const Finished result = RunTool("svcdown", {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, local);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  // Standard output is compared whole: the server's address and the reason belong on standard
  // error.
  EXPECT_EQ(result.out, "Could not create service node!!");
  EXPECT_NE(result.err.find(url), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("connection refused"), std::string::npos) << result.err;
  // Help, and a command line that asks nothing to be done, need no server.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"/?"}, {"/N:TCP::sys1", "/BASE:B1", "/BATCH", "/?"}, {}}) {
    // The server is still stopped here. Exit code 1 instead of 2, with nothing on standard error,
    // shows that the usage text comes without a connection being needed.
    const Finished help = RunTool("svcup", arguments, local, "help");
    EXPECT_EQ(help.exitCode, 1) << help.err;
    EXPECT_NE(help.out.find("SVCUP /N:Network_Type::Network_Address"), std::string::npos);
    EXPECT_EQ(help.err, "");
  }
}

TEST_F(NatsTest, IgnoredWordsAreToldAndEmptyValuesAreRefusedBeforeSending) {
  const auto log = scratch_ / "svcmgr.log";
  StartPeer("SvcMgr", Config("sys1.toml", kSys1), {"--log", log.string()});
  const auto local = Config("local.toml", kLocal);
  // The misspelt /BATHC and the stray word are reported but do not stop the run: its command is
  // still sent, which the count at the end relies on.
  const Finished typo = RunTool("svcdown", {"/N:TCP::sys1", "/BASE:B1", "/BATHC", "stray"}, local);
  EXPECT_NE(typo.err.find("svcdown: ignored: /BATHC\n"), std::string::npos) << typo.err;
  EXPECT_NE(typo.err.find("svcdown: ignored: stray\n"), std::string::npos) << typo.err;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"/N:TCP::sys1", "/BASE:", "/BATCH"},
        {"/N:", "/BASE:B1", "/BATCH"}}) {
    const Finished empty = RunTool("svcup", arguments, local, "empty");
    EXPECT_EQ(empty.exitCode, 1) << arguments[1];
    EXPECT_NE(empty.err.find("is empty; nothing was sent"), std::string::npos) << empty.err;
  }
  // Only the run with the typo reached SvcMgr.
  EXPECT_EQ(CountLinesIn(log), 1u);
}

TEST_F(NatsTest, ServerStoppedDuringTheWaitEndsByExpiry) {
  const auto log = scratch_ / "svcmgr.log";
  StartPeer("SvcMgr", Config("sys1.toml", kSys1), {"--silent", "--log", log.string()});
  // A short time-out for this destination keeps the test quick.
  const auto local = Config("local.toml", kLocal, "[timeouts]\n\"TCP::sys1::SvcMgr\" = 1500");
  // RunTool returns only after the tool has ended, so the tool is set up and started by hand here,
  // leaving room to stop the server while it waits.
  const fs::path directory = ToolDirectory("tool");
  fs::create_directories(directory);
  fs::copy_file(SVCDOWN_PATH, directory / "svcdown");
  fs::copy_file(NATS_LIBRARY_PATH, directory / fs::path(NATS_LIBRARY_PATH).filename());
  ChildProcess tool(directory / "svcdown", {"/N:TCP::sys1", "/BASE:B1", "/BATCH"},
                    EnvironmentFor(local), directory);
  // Stopping the server any earlier could catch the tool before it connects, which is a different
  // failure with exit code 2.
  ASSERT_TRUE(WaitForFile(log, std::chrono::seconds(10)));  // the command has arrived
  server_->Stop();
  const Finished result = tool.Wait(std::chrono::seconds(30));
  // The loss of the server does not turn into exit code 2: the command was already sent, so it
  // ends like any request without an answer.
  EXPECT_EQ(result.exitCode, 4) << result.err;
}

TEST_F(NatsTest, LongRunningNodeRegistersWhenTheServerComesAndAfterEveryRestart) {
  server_->Stop();
  const auto sys1 = Config("sys1.toml", kSys1);
  // The peer is started while no server is up, and this setting is what lets it keep trying
  // instead of giving up.
  StartPeer("Echo", sys1, {}, {{"WTLIPC_RETRY_CONNECT", "1"}});
  const auto local = Config("local.toml", kLocal);
  // Round 0 covers the first connection after a start without a server, round 1 the return after a
  // server that was there has gone.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(server_->Start()) << server_->Log();
    std::string out;
    // The node registers at a time of its own, so requests are repeated until one gets the full
    // answer. The pauses alone allow 50 times 200 ms, or 10 seconds.
    for (int attempt = 0; attempt < 50 && out != "rc 00000000\nparam x\n"; ++attempt) {
      out = Request("Asker", "TCP::sys1::Echo", "x", local).out;
      if (out != "rc 00000000\nparam x\n")
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(out, "rc 00000000\nparam x\n") << "round " << round;
    // This also sets the stage for the next round, whose Start must find the server down.
    server_->Stop();
  }
}

// Writes a CA, and a server certificate for 127.0.0.1 signed by it, with
// the openssl tool.
bool MakeCertificates(const fs::path& directory, const std::string& caName) {
  const std::string d = directory.string();
  // The steps are joined with && so that the first failure decides the result. The address goes
  // into subjectAltName because that is where TLS clients look for an IP address. server.key and
  // server.pem have fixed names, so each authority needs a directory of its own.
  const std::string commands = "cd '" + d +
                               "' && "
                               "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                               caName + " -keyout " + caName + ".key -out " + caName +
                               ".pem && "
                               "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "
                               "server.key -out server.csr && "
                               "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
                               "openssl x509 -req -in server.csr -CA " +
                               caName + ".pem -CAkey " + caName +
                               ".key -CAcreateserial -days 2 -extfile san.ext -out server.pem";
  return std::system((commands + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(NatsTest, TlsServerIsReachedOnlyWithItsAuthority) {
  const fs::path certs = scratch_ / "certs";
  const fs::path other = scratch_ / "other";
  fs::create_directories(certs);
  fs::create_directories(other);
  ASSERT_TRUE(MakeCertificates(certs, "ca"));
  ASSERT_TRUE(MakeCertificates(other, "otherca"));
  server_->Stop();
  // The server is stopped first, so that the new settings are in place when it starts again.
  server_->SetExtraConfig("tls {\n  cert_file: \"" + (certs / "server.pem").string() +
                          "\"\n  key_file: \"" + (certs / "server.key").string() + "\"\n}\n");
  ASSERT_TRUE(server_->Start()) << server_->Log();
  const std::string url = "tls://127.0.0.1:" + std::to_string(server_->Port());
  const auto log = scratch_ / "svcmgr.log";
  const auto withCa = [&](const std::string& file, const SystemSpec& system, const fs::path& ca) {
    return Config(file, system, "[tls]\nca = \"" + ca.string() + "\"", url);
  };
  StartPeer("SvcMgr", withCa("sys1.toml", kSys1, certs / "ca.pem"), {"--log", log.string()});
  StartPeer("NetMgr", withCa("local.toml", kLocal, certs / "ca.pem"), {"--system", "SYS1"});

  const std::vector<std::string> stop = {"/N:TCP::sys1", "/BASE:B1", "/BATCH"};
  EXPECT_EQ(
      RunTool("svcdown", stop, withCa("local.toml", kLocal, certs / "ca.pem"), "trusted").exitCode,
      0);
  EXPECT_EQ(CountLinesIn(log), 1u);
  const struct {
    const char* name;
    // One client has no [tls] section and uses the default address; the other does use TLS but
    // trusts an authority that did not sign the server's certificate.
    fs::path config;
  } refused[] = {{"plain", Config("plain.toml", kLocal)},
                 {"wrong-ca", withCa("wrong.toml", kLocal, other / "otherca.pem")}};
  for (const auto& r : refused) {
    const Finished result = RunTool("svcdown", stop, r.config, r.name);
    EXPECT_EQ(result.exitCode, 2) << r.name << result.err;
    // Naming TLS in the message keeps this apart from a server that is down, which gives the same
    // exit code 2.
    EXPECT_NE(result.err.find("127.0.0.1:" + std::to_string(server_->Port()) +
                              " not reached: TLS failed"),
              std::string::npos)
        << r.name << result.err;
  }
  EXPECT_EQ(CountLinesIn(log), 1u);  // no further command delivered
}

TEST_F(NatsTest, ServerWithCredentialsRefusesClientsWithout) {
  server_->Stop();
  server_->SetExtraConfig("authorization {\n  user: svc\n  password: \"s3cret-pw\"\n}\n");
  ASSERT_TRUE(server_->Start()) << server_->Log();
  // The file ends in a newline that is not part of the server's password, so the granted run also
  // shows that the line end is dropped. The temporary stream closes the file at the end of the
  // statement, before a tool reads it.
  std::ofstream(scratch_ / "svc.pw") << "s3cret-pw\n";
  std::ofstream(scratch_ / "wrong.pw") << "not-it\n";
  // The text stops right before the value, and each use appends the quoted name of a password
  // file.
  const std::string auth =
      "[auth]\nallow_unprivileged_local_server = true\nuser = \"svc\"\npassword_file = ";
  const auto log = scratch_ / "svcmgr.log";
  StartPeer("SvcMgr", Config("sys1.toml", kSys1, auth + "\"svc.pw\""), {"--log", log.string()});
  const std::vector<std::string> stop = {"/N:TCP::sys1", "/BASE:B1", "/BATCH"};

  const Finished granted =
      RunTool("svcdown", stop, Config("ok.toml", kLocal, auth + "\"svc.pw\""), "ok");
  EXPECT_EQ(granted.exitCode, 0) << granted.err;
  const struct {
    const char* name;
    fs::path config;
  } refused[] = {{"none", Config("none.toml", kLocal)},
                 {"wrong", Config("wrong.toml", kLocal, auth + "\"wrong.pw\"")}};
  for (const auto& r : refused) {
    const Finished result = RunTool("svcdown", stop, r.config, r.name);
    EXPECT_EQ(result.exitCode, 2) << r.name;
    EXPECT_NE(result.err.find("authentication failed"), std::string::npos) << result.err;
    // Neither the right password nor the wrong one may show up in what the tool prints, not even
    // when it explains the refusal.
    EXPECT_EQ((result.out + result.err).find("s3cret"), std::string::npos);
    EXPECT_EQ((result.out + result.err).find("not-it"), std::string::npos);
  }
  EXPECT_EQ(CountLinesIn(log), 1u);
}

TEST_F(NatsTest, ConfigurationErrorsStopTheLibraryWithOneClearLine) {
  const struct {
    const char* extra;
    const char* expected;  // the line after the file name
  } cases[] = {
      {"colour = \"blue\"", ":3: colour: unknown key"},
      {"retry_connect = \"yes\"", ":3: retry_connect: expected a boolean, found a string"},
      {"[auth]\npassword = \"s3cret\"", ":4: auth.password: a password is never written here"},
  };
  int run = 0;
  for (const auto& c : cases) {
    const std::string file = "bad" + std::to_string(++run) + ".toml";
    const fs::path config = Config(file, kLocal, c.extra);
    const Finished result = RunTool("svcdown", {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, config,
                                    "run" + std::to_string(run));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(config.string() + c.expected), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("svcdown: the messaging configuration is not valid"),
              std::string::npos)
        << result.err;
    // The message names the offending key but must not repeat its value, which would carry the
    // password into logs.
    EXPECT_EQ(result.err.find("s3cret"), std::string::npos);
  }
}

// Files that once crashed the tool, grew it without bound or hung it: each
// is refused with one line naming it, before anything is connected.
TEST_F(NatsTest, HostileConfigurationFilesAreRefusedWithOneLine) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
  // the file type has to be checked before such an open.
  const fs::path fifo = scratch_ / "fifo.toml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path deep = scratch_ / "deep.toml";
  std::string key = "a";
  // This makes a key of 50001 parts, far over the limit of 32, in a file of about 100 KB. That is
  // well below 4 MiB, so the size check does not get in first.
  for (int i = 0; i < 50000; ++i) key += ".a";
  std::ofstream(deep) << key << " = 1\n";
  const fs::path large = scratch_ / "large.toml";
  // Growing the file fills it with zero bytes up to 5 MiB. Its beginning is still an ordinary
  // configuration, so it is the size that gets it refused.
  fs::resize_file(Config("large.toml", kLocal), 5 * 1024 * 1024);
  const struct {
    fs::path config;
    const char* expected;  // the line after the file name
  } cases[] = {
      {"/dev/zero", ":0: file: is not a regular file"},
      {fifo, ":0: file: is not a regular file"},
      {deep, ":1: syntax: a key of more than 32 dotted parts"},
      {large, ":0: file: is larger than 4 MiB"},
  };
  int run = 0;
  for (const auto& c : cases) {
    const Finished result = RunTool("svcdown", {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, c.config,
                                    "hostile" + std::to_string(++run));
    EXPECT_EQ(result.exitCode, 2) << c.config << result.err;
    EXPECT_NE(result.err.find(c.config.string() + c.expected), std::string::npos)
        << c.config << result.err;
  }
}

}  // namespace
}  // namespace nats_tests
