// Requests and replies between processes through a real server: bare and
// qualified names, many processes with one node name, names served twice,
// malformed bytes on the wire, the fast failures, and floods.
#include <nats/nats.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messaging/command.h"
#include "messaging/message_format.h"
#include "nats_fixture.h"
#include "raw_client.h"
#include "signing/signing.h"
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
  EXPECT_EQ(reply.out, RcLine(WTLIPC_RC_NO_RESPONDER));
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

// Processes whose system's configuration names their nodes' queue group
// share each name's requests.
TEST_F(NatsTest, NameServedByTwoProcessesHandlesEachRequestOnce) {
  const auto sys1 = Config("sys1.toml", kSys1);
  std::ofstream(sys1, std::ios::app) << "node_group = \"sys1-nodes-4f1c9a27e0b3\"\n";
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

// Two senders whose requests carry the same node name and message id, in
// flight at once and answered newest first: each reply still reaches its own
// sender, with the sender's id.
TEST_F(NatsTest, RequestsWithOneNameAndIdGetTheirOwnRepliesInAnyOrder) {
  StartPeer("Echo", Config("sys1.toml", kSys1), {"--hold", "2"});
  RawClient client(server_->Url());
  natsSubscription* first = client.Subscribe("test.first");
  natsSubscription* second = client.Subscribe("test.second");
  const std::string subject =
      wtlipc_nats::SubjectScheme("talven", kSys1.name).SystemSubject("Echo");
  client.Publish(subject, "test.first", Message(0, "SvcUpBatch", "Echo", 7, 1, "first"));
  client.Publish(subject, "test.second", Message(0, "SvcUpBatch", "Echo", 7, 1, "second"));
  for (auto [subscription, text] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
    const std::string reply = RawClient::Next(subscription).first;
    ASSERT_GE(reply.size(), messaging::kHeaderSize) << text;
    const messaging::MessageHeader header = messaging::MessageHeader::Read(reply.data());
    EXPECT_EQ(header.messageId, 7u) << text;
    EXPECT_EQ(reply.substr(header.dataOffset), text);
  }
}

// Replies that are not the answer to the request waiting under their inbox
// key (from another node, with another id, of another kind) are dropped:
// the request still gets its real reply, or its time-out, never a false one.
TEST_F(NatsTest, ARequestTakesOnlyTheReplyOfTheNodeItAsked) {
  const auto log = scratch_ / "svcmgr.log";
  StartPeer("SvcMgr", Config("sys1.toml", kSys1), {"--silent", "--log", log.string()});
  RawClient client(server_->Url());
  natsSubscription* watch = client.Subscribe("talven.addr.>");  // sees the requests too
  const auto config = Config("local.toml", kLocal);
  ChildProcess asker(NATS_PEER_PATH,
                     {"request", "SvcDownBatch", "TCP::sys1::SvcMgr", "x", "--timeout", "3000"},
                     EnvironmentFor(config), scratch_ / "asker");
  const auto [request, inbox] = RawClient::Next(watch);
  ASSERT_GE(request.size(), messaging::kHeaderSize);
  ASSERT_FALSE(inbox.empty());
  const uint32_t id = messaging::MessageHeader::Read(request.data()).messageId;
  const uint16_t reply = 1;
  const struct {
    const char* label;
    std::string bytes;
  } forged[] = {
      {"another node (a reflection through NetMgr)",
       Message(reply, "NetMgr", "SvcDownBatch", id, 0)},
      {"another id", Message(reply, "SvcMgr", "SvcDownBatch", id + 1, 0)},
      {"another requester", Message(reply, "SvcMgr", "SvcUpBatch", id, 0)},
      {"a request, not a reply", Message(0, "SvcMgr", "SvcDownBatch", id, 0)},
  };
  for (const auto& f : forged) client.Publish(inbox, "", f.bytes);
  const Finished finished = asker.Wait(std::chrono::seconds(20));
  EXPECT_EQ(finished.out, RcLine(messaging::kReturnTimedOut)) << finished.err;

  // The real reply is still taken.
  ChildProcess second(NATS_PEER_PATH,
                      {"request", "SvcDownBatch", "TCP::sys1::SvcMgr", "x", "--timeout", "5000"},
                      EnvironmentFor(config), scratch_ / "second");
  const auto [again, secondInbox] = RawClient::Next(watch);
  const uint32_t secondId = messaging::MessageHeader::Read(again.data()).messageId;
  client.Publish(secondInbox, "", Message(reply, "NetMgr", "SvcDownBatch", secondId, 0));
  client.Publish(secondInbox, "", Message(reply, "SvcMgr", "SvcDownBatch", secondId + 1, 0));
  client.Publish(secondInbox, "", Message(reply, "SvcMgr", "SvcDownBatch", secondId, 9));
  EXPECT_EQ(second.Wait(std::chrono::seconds(20)).out, RcLine(9));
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
  EXPECT_EQ(Request("Asker", "TCP::sys1", "x", local).out, RcLine(WTLIPC_RC_BAD_DESTINATION));
  EXPECT_EQ(Request("Asker", "TCP::sys1::Nobody", "x", local).out, RcLine(WTLIPC_RC_NO_RESPONDER));
  // A process that waits for its server gets its node, but cannot send yet.
  server_->Stop();
  const Finished waiting = nats_tests::Run(
      NATS_PEER_PATH, {"request", "Asker", "TCP::sys1::Echo", "x"},
      {{"WTLIPC_CONFIG", local.string()}, {"WTLIPC_RETRY_CONNECT", "1"}}, scratch_ / "waiting");
  EXPECT_EQ(waiting.out, RcLine(WTLIPC_RC_NOT_CONNECTED));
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
  StartPeer("Echo", Config("sys1.toml", kSys1,
                           "[auth]\nallow_unprivileged_local_server = true\nuser = "
                           "\"full\"\npassword_file = \"full.pw\""));
  const auto limited = Config("local.toml", kLocal,
                              "[auth]\nallow_unprivileged_local_server = true\nuser = "
                              "\"limited\"\npassword_file = \"limited.pw\"");
  EXPECT_EQ(Request("Asker", "TCP::sys1::Echo", "x", limited).out, RcLine(WTLIPC_RC_NOT_PERMITTED));
}

// Each user's replies come under an inbox prefix of its own, which the
// server lets no other user read: an eavesdropper on every inbox sees none.
TEST_F(NatsTest, RepliesComeUnderTheUsersOwnInboxPrefixThatNoOneElseMayRead) {
  server_->Stop();
  server_->SetExtraConfig(R"(authorization {
  users = [
    {user: peer, password: peer-pw}
    {user: alice, password: alice-pw,
     permissions: {subscribe: {allow: ["talven.inbox.alice.>", "talven.sys.>", "talven.addr.>"]}}}
    {user: mallory, password: mallory-pw,
     permissions: {subscribe: {allow: ["talven.inbox.mallory.>", "talven.sys.>", "talven.addr.>"]}}}
  ]
})");
  ASSERT_TRUE(server_->Start()) << server_->Log();
  std::ofstream(scratch_ / "peer.pw") << "peer-pw\n";
  std::ofstream(scratch_ / "alice.pw") << "alice-pw\n";
  StartPeer("Echo", Config("sys1.toml", kSys1,
                           "[auth]\nallow_unprivileged_local_server = true\nuser = "
                           "\"peer\"\npassword_file = \"peer.pw\""));
  const std::string url = "nats://mallory:mallory-pw@127.0.0.1:" + std::to_string(server_->Port());
  RawClient mallory(url);
  natsSubscription* eavesdropper = mallory.Subscribe("talven.inbox.>");
  const auto alice = Config("local.toml", kLocal,
                            "inbox_prefix = \"talven.inbox.alice\"\n"
                            "[auth]\nallow_unprivileged_local_server = true\nuser = "
                            "\"alice\"\npassword_file = \"alice.pw\"");
  EXPECT_EQ(Request("SvcDownBatch", "TCP::sys1::Echo", "secret", alice).out,
            RcLine(0) + "param secret\n");
  EXPECT_TRUE(RawClient::Next(eavesdropper, 500).first.empty());
}

// A flood at a node whose requests wait (its first one stalls it): large
// unsigned requests from one sender, then small ones each from a reply
// subject of its own, unsigned or naming a known key with a bad signature.
// The flood is held to its share in bytes and in all, and a request signed
// by a known key still finds room and is answered once the node goes on.
TEST_F(NatsTest, AFloodIsBoundedInBytesAndLeavesRoomForASignedRequest) {
  const auto alice = signing::PrivateKey::Generate();
  ASSERT_TRUE(alice);
  const auto aliceKey = scratch_ / "alice.key";
  ASSERT_EQ(signing::WritePrivateKeyFile(aliceKey.string(), *alice), "");
  const auto authorized = scratch_ / "authorized_keys";
  std::ofstream(authorized) << signing::PublicKeyLine(alice->Public(), "alice") << "\n";
  const auto log = scratch_ / "echo.log";
  const auto stall = scratch_ / "go-on";
  StartPeer(
      "Echo",
      Config("sys1.toml", kSys1,
             "clock_skew_ms = 100\n[signing]\nauthorized_keys = \"" + authorized.string() + "\""),
      {"--stall", stall.string(), "--log", log.string()});
  const std::string subject =
      wtlipc_nats::SubjectScheme("talven", kSys1.name).SystemSubject("Echo");
  natsConnection* flood = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&flood, server_->Url().c_str()), NATS_OK);
  const auto publish = [&](const std::string& reply, const std::string& bytes, bool forged) {
    natsMsg* message = nullptr;
    ASSERT_EQ(natsMsg_Create(&message, subject.c_str(), reply.c_str(), bytes.data(),
                             static_cast<int>(bytes.size())),
              NATS_OK);
    if (forged) {
      natsMsgHeader_Set(message, "Talven-Key", signing::Hex(alice->Public()).c_str());
      natsMsgHeader_Set(message, "Talven-Signed-At", "1700000000000");
      natsMsgHeader_Set(message, "Talven-Nonce", std::string(32, 'a').c_str());
      natsMsgHeader_Set(message, "Talven-Signature", std::string(128, '0').c_str());
    }
    EXPECT_EQ(natsConnection_PublishMsg(flood, message), NATS_OK);
    natsMsg_Destroy(message);
  };
  publish("held.1", Message(0, "Peer", "Echo", 1, 1), false);
  ASSERT_TRUE(WaitForFile(log, std::chrono::seconds(10)));  // the node is stalled

  constexpr int kLarge = 40;
  const std::string large = Message(0, "Peer", "Echo", 2, 2, std::string(512 << 10, 'x'));
  for (int i = 0; i < kLarge; ++i) publish("large." + std::to_string(i), large, false);
  constexpr int kSmall = 5000;
  for (int i = 0; i < kSmall; ++i) {
    publish("small." + std::to_string(i) + ".1", Message(0, "Peer", "Echo", 3, 3), i % 2 == 1);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(flood, 10000), NATS_OK);
  natsConnection_Destroy(flood);

  // Sent after the flood on the same subject, so that the node sees it last;
  // and past the first moments after the node's start, in which a signed
  // request may have been taken by a process before it and is not let into
  // the signed lane.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto signedConfig =
      Config("alice.toml", kSys1, "[signing]\nkey_file = \"" + aliceKey.string() + "\"");
  RawClient watch(server_->Url());
  natsSubscription* seen = watch.Subscribe(subject);
  ChildProcess asker(NATS_PEER_PATH,
                     {"request", "Asker", "Echo", "signed", "--code", "4", "--timeout", "30000"},
                     EnvironmentFor(signedConfig), scratch_ / "asker");
  // Seen on the wire, it is with the node a moment later.
  EXPECT_FALSE(RawClient::Next(seen, 10000).first.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(stall).put('\n');
  EXPECT_EQ(asker.Wait(std::chrono::seconds(40)).out, RcLine(0) + "param signed\n");

  // The signed request's turn comes early; the rest of the queue then.
  for (size_t lines = 0, i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t now = CountLinesIn(log);
    if (now == lines) break;
    lines = now;
  }
  std::map<std::string, int> handled;
  std::istringstream lines(ReadText(log));
  for (std::string line; std::getline(lines, line);)
    ++handled[line.substr(0, line.find(" dropped"))];
  EXPECT_EQ(handled["handled 4"], 1);
  // 40 requests of 512 KiB from one sender: its share in bytes is far less.
  EXPECT_LT(handled["handled 2"], kLarge / 2);
  EXPECT_GT(handled["handled 3"], 0);
  EXPECT_LT(handled["handled 3"], kSmall);
}

}  // namespace
}  // namespace nats_tests
