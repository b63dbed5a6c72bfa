// Requests and replies between processes through a real server: bare and
// qualified names, many processes with one node name, names served twice,
// malformed bytes on the wire, and the fast failures.
#include <nats/nats.h>

#include <fstream>
#include <string>
#include <vector>

#include "ipclib/nats_return_codes.h"
#include "messaging/message_format.h"
#include "nats_fixture.h"
#include "slow_link.h"
#include "subjects.h"

namespace nats_tests {
namespace {

std::string RcLine(uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "rc %08X\n", code);
  return text;
}

TEST_F(NatsTest, RepliesComeBackByteForByteToBareAndQualifiedNames) {
  StartPeer("Echo", Config("sys1.toml", kSys1));
  const std::string text = "payload with . * > and \xe4\xf6 bytes";
  struct Case {
    const char* destination;
    const SystemSpec& from;
  };
  const Case cases[] = {{"Echo", kSys1},               // bare: this system's node
                        {"TCP::sys1::Echo", kLocal},   // qualified, from another system
                        {"TCP::SYS1::Echo", kLocal}};  // host names ignore case
  for (const Case& c : cases) {
    const Finished reply =
        Request("Asker", c.destination, text, Config("asker.toml", c.from), "asker");
    EXPECT_EQ(reply.exitCode, 0) << reply.err;
    EXPECT_EQ(reply.out, RcLine(0) + "param " + text + "\n") << c.destination;
  }
}

TEST_F(NatsTest, BareNameOnAnotherSystemIsNotReached) {
  StartPeer("Echo", Config("sys1.toml", kSys1));
  const Finished reply = Request("Asker", "Echo", "x", Config("local.toml", kLocal));
  EXPECT_EQ(reply.out, RcLine(wtlipc_nats::kNoResponder));
}

TEST_F(NatsTest, TwentyProcessesWithOneNodeNameEachGetTheirOwnReply) {
  StartPeer("Echo", Config("sys1.toml", kSys1));
  const auto config = Config("local.toml", kLocal);
  constexpr int kProcesses = 20;
  std::vector<std::unique_ptr<ChildProcess>> askers;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string text = "request-" + std::to_string(i);
    askers.push_back(std::make_unique<ChildProcess>(
        NATS_PEER_PATH,
        std::vector<std::string>{"request", "SvcDownBatch", "TCP::sys1::Echo", text},
        EnvironmentFor(config), scratch_ / ("asker" + std::to_string(i))));
  }
  for (int i = 0; i < kProcesses; ++i) {
    const Finished reply = askers[i]->Wait(std::chrono::seconds(30));
    EXPECT_EQ(reply.out, RcLine(0) + "param request-" + std::to_string(i) + "\n") << reply.err;
  }
}

TEST_F(NatsTest, NameServedByTwoProcessesHandlesEachRequestOnce) {
  const auto sys1 = Config("sys1.toml", kSys1);
  const auto firstLog = scratch_ / "first.log";
  const auto secondLog = scratch_ / "second.log";
  StartPeer("Echo", sys1, {"--log", firstLog.string()});
  StartPeer("Echo", sys1, {"--log", secondLog.string()});
  constexpr size_t kRequests = 12;
  const auto local = Config("local.toml", kLocal);
  for (size_t i = 0; i < kRequests; ++i) {
    EXPECT_EQ(Request("Asker", "TCP::sys1::Echo", "x", local).out, RcLine(0) + "param x\n");
  }
  EXPECT_EQ(CountLinesIn(firstLog) + CountLinesIn(secondLog), kRequests);
}

// Behind a distant server's latency, a node is reachable as soon as its
// registration returns: the first request finds it.
TEST_F(NatsTest, ANodeIsReachableAsSoonAsItsRegistrationReturns) {
  const SlowLink link(server_->Port(), std::chrono::milliseconds(0),
                      std::chrono::milliseconds(600));
  ASSERT_TRUE(link.Listening());
  StartPeer("Echo", Config("sys1.toml", kSys1, {}, link.Url(), 10000));
  const Finished reply = Request("Asker", "TCP::sys1::Echo", "x", Config("local.toml", kLocal));
  EXPECT_EQ(reply.out, RcLine(0) + "param x\n") << reply.err;
}

// A server that greets only after 3 s, longer than the client's own default:
// the configured connect time-out is what the library waits.
TEST_F(NatsTest, ASlowServerIsWaitedForAsLongAsConfigured) {
  const SlowLink link(server_->Port(), std::chrono::milliseconds(3000),
                      std::chrono::milliseconds(0));
  ASSERT_TRUE(link.Listening());
  StartPeer("Echo", Config("sys1.toml", kSys1));
  const Finished reply =
      Request("Asker", "TCP::sys1::Echo", "x", Config("local.toml", kLocal, {}, link.Url(), 10000));
  EXPECT_EQ(reply.out, RcLine(0) + "param x\n") << reply.err;
}

// Publishes raw bytes onto a subject with the NATS client alone.
void PublishRaw(const std::string& url, const std::string& subject,
                const std::vector<std::string>& payloads) {
  natsConnection* connection = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, url.c_str()), NATS_OK);
  for (const std::string& payload : payloads) {
    natsConnection_PublishRequest(connection, subject.c_str(), "nowhere", payload.data(),
                                  static_cast<int>(payload.size()));
  }
  EXPECT_EQ(natsConnection_Flush(connection), NATS_OK);
  natsConnection_Destroy(connection);
}

// A well-formed request of the given type, as bytes.
std::string Message(uint16_t type, const std::string& source, const std::string& destination) {
  messaging::MessageHeader h;
  h.type = type;
  h.sourceLength = static_cast<uint16_t>(source.size() + 1);
  h.sourceOffset = messaging::kHeaderSize;
  h.destinationLength = static_cast<uint16_t>(destination.size() + 1);
  h.destinationOffset = static_cast<uint16_t>(h.sourceOffset + h.sourceLength);
  h.lengthTableOffset = static_cast<uint16_t>(h.destinationOffset + h.destinationLength);
  h.dataOffset = h.lengthTableOffset;
  h.totalSize = h.dataOffset;
  h.code = 1;
  h.messageId = 7;
  std::string bytes(h.totalSize, '\0');
  h.Write(bytes.data());
  bytes.replace(h.sourceOffset, source.size(), source);
  bytes.replace(h.destinationOffset, destination.size(), destination);
  return bytes;
}

TEST_F(NatsTest, MalformedBytesAreDroppedAndCountedAndTheNodeKeepsWorking) {
  const auto log = scratch_ / "echo.log";
  StartPeer("Echo", Config("sys1.toml", kSys1), {"--log", log.string()});
  const std::string good = Message(0, "Peer", "Echo");
  std::string tooLong = good;  // totalSize beyond the payload
  messaging::wire::Write32(tooLong.data(), 0, static_cast<uint32_t>(good.size() + 10));
  std::string trailing = good + "xx";  // bytes behind totalSize
  std::string badName = good;          // destination without its NUL
  badName.back() = 'X';
  const std::vector<std::string> malformed = {"",       "short", std::string(31, '\0'),     tooLong,
                                              trailing, badName, Message(1, "Peer", "Echo")};
  const wtlipc_nats::SubjectScheme scheme("talven", kSys1.name);
  PublishRaw(server_->Url(), scheme.SystemSubject("Echo"), malformed);

  const Finished reply = Request("Asker", "Echo", "still here", Config("sys1b.toml", kSys1));
  EXPECT_EQ(reply.out, RcLine(0) + "param still here\n");
  EXPECT_EQ(ReadText(log), "handled 1 dropped " + std::to_string(malformed.size()) + "\n");
}

TEST_F(NatsTest, RequestsThatCannotBeAnsweredFailFast) {
  const auto local = Config("local.toml", kLocal);
  EXPECT_EQ(Request("Asker", "TCP::sys1", "x", local).out, RcLine(wtlipc_nats::kBadDestination));
  EXPECT_EQ(Request("Asker", "TCP::sys1::Nobody", "x", local).out,
            RcLine(wtlipc_nats::kNoResponder));
  // A process that waits for its server gets its node, but cannot send yet.
  server_->Stop();
  const Finished waiting = nats_tests::Run(
      NATS_PEER_PATH, {"request", "Asker", "TCP::sys1::Echo", "x"},
      {{"WTLIPC_CONFIG", local.string()}, {"WTLIPC_RETRY_CONNECT", "1"}}, scratch_ / "waiting");
  EXPECT_EQ(waiting.out, RcLine(wtlipc_nats::kNotConnected));
}

TEST_F(NatsTest, RefusedPublishFailsFast) {
  server_->Stop();
  server_->SetExtraConfig(R"(authorization {
  users = [
    {user: full, password: full-pw}
    {user: limited, password: limited-pw, permissions: {publish: {deny: ["talven.addr.>"]}}}
  ]
})");
  ASSERT_TRUE(server_->Start()) << server_->Log();
  std::ofstream(scratch_ / "full.pw") << "full-pw\n";
  std::ofstream(scratch_ / "limited.pw") << "limited-pw\n";
  StartPeer("Echo",
            Config("sys1.toml", kSys1, "[auth]\nuser = \"full\"\npassword_file = \"full.pw\""));
  const auto limited =
      Config("local.toml", kLocal, "[auth]\nuser = \"limited\"\npassword_file = \"limited.pw\"");
  EXPECT_EQ(Request("Asker", "TCP::sys1::Echo", "x", limited).out,
            RcLine(wtlipc_nats::kNotPermitted));
}

}  // namespace
}  // namespace nats_tests
