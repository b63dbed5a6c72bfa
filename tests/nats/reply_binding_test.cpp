// A reply counts only as the answer of the addressed system to the very
// request sent: what an attacker on the bus tries with copies of a signed
// request, replies of its own, and the nodes' queue group.
#include <nats/nats.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/message_format.h"
#include "nats_fixture.h"
#include "raw_client.h"
#include "signing/signing.h"
#include "subjects.h"

namespace nats_tests {
namespace {

namespace fs = std::filesystem;
using signing::PrivateKey;
using wtlipc_nats::Headers;

std::string RcLine(uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "rc %08X\n", code);
  return text;
}

std::string HeaderIn(const Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

// The station LOCAL signs with alice's key and knows SYS1's key; SYS1 signs
// its replies and knows alice and an observer, whose key the attacker holds.
class SignedRepliesTest : public NatsTest {
 protected:
  void SetUp() override {
    NatsTest::SetUp();
    for (const auto& [key, name] :
         {std::pair{sys1_.get(), "sys1"}, std::pair{alice_.get(), "alice"}}) {
      ASSERT_EQ(
          signing::WritePrivateKeyFile((scratch_ / (std::string(name) + ".key")).string(), *key),
          "");
    }
    std::ofstream(scratch_ / "authorized_keys")
        << signing::PublicKeyLine(alice_->Public(), "alice") << "\n"
        << signing::PublicKeyLine(observer_->Public(), "observer") << "\n";
    const std::string sys1Line = signing::PublicKeyLine(sys1_->Public(), "x");
    std::ofstream(scratch_ / "known_systems")
        << "SYS1,TCP::sys1 " << sys1Line.substr(0, sys1Line.rfind(' ')) << "\n";
    sys1Config_ = Config("sys1.toml", kSys1,
                         "clock_skew_ms = 100\n[signing]\nkey_file = \"sys1.key\"\n"
                         "authorized_keys = \"authorized_keys\"");
    localConfig_ = Config("local.toml", kLocal,
                          "[signing]\nkey_file = \"alice.key\"\nknown_systems = \"known_systems\"");
  }

  // Starts alice's request to SYS1's SvcMgr and returns it as the bus saw it.
  RawClient::Received StartRequest(natsSubscription* watch, uint32_t timeoutMs = 5000) {
    asker_ = std::make_unique<ChildProcess>(
        NATS_PEER_PATH,
        std::vector<std::string>{"request", "SvcDownBatch", "TCP::sys1::SvcMgr", "stop", "--code",
                                 "0x102", "--timeout", std::to_string(timeoutMs)},
        EnvironmentFor(localConfig_), scratch_ / "asker");
    return RawClient::NextWithHeaders(watch);
  }

  std::shared_ptr<const PrivateKey> sys1_ = PrivateKey::Generate();
  std::shared_ptr<const PrivateKey> alice_ = PrivateKey::Generate();
  std::shared_ptr<const PrivateKey> observer_ = PrivateKey::Generate();
  fs::path sys1Config_;
  fs::path localConfig_;
  std::unique_ptr<ChildProcess> asker_;
};

// SYS1 answers both the real request and the attacker's, the attacker's
// first (or drops the attacker's); the asker still takes only the answer to
// its own.
TEST_F(SignedRepliesTest, ARepliedCopyOrOtherCommandNeverPassesAsTheAnswer) {
  struct Attack {
    const char* label;
    // The attacker's request, made from the real one.
    std::function<std::pair<std::string, Headers>(const RawClient::Received&)> forge;
    // Its header lines sent byte for byte; the library never delivers it.
    bool raw = false;
  };
  const auto nonceOf = [](const RawClient::Received& real) {
    return HeaderIn(real.headers, wtlipc_nats::kNonceHeader);
  };
  const Attack attacks[] = {
      {"an unsigned copy with the real nonce",
       [&](const RawClient::Received& real) {
         return std::pair{real.data, Headers{{wtlipc_nats::kNonceHeader, nonceOf(real)}}};
       }},
      {"a status request under the observer's key with the real id and nonce",
       [&](const RawClient::Received& real) {
         const messaging::MessageHeader h = messaging::MessageHeader::Read(real.data.data());
         const std::string status =
             Message(0, "SvcDownBatch", "TCP::sys1::SvcMgr", h.messageId, 0x103, "status");
         std::string nonce;
         const wtlipc_nats::RequestFields fields{real.subject, real.reply, "", ""};
         Headers headers =
             wtlipc_nats::MessageSigner(observer_).SignRequest(fields, 0, status, nonce);
         for (auto& [name, value] : headers) {
           if (name == wtlipc_nats::kNonceHeader) value = nonceOf(real);
         }
         return std::pair{status, headers};
       }},
      {"an exact copy, refused as a replay",
       [&](const RawClient::Received& real) {
         return std::pair{real.data, real.headers};
       }},
      {"a copy with the signature folded into the key's value",
       [&](const RawClient::Received& real) {
         const char* const folded[] = {wtlipc_nats::kNonceHeader, wtlipc_nats::kSignatureHeader,
                                       wtlipc_nats::kSignedAtHeader};
         Headers headers;
         for (auto [name, value] : real.headers) {
           if (std::find(std::begin(folded), std::end(folded), name) != std::end(folded)) continue;
           if (name == wtlipc_nats::kKeyHeader) {
             for (const char* line : folded) {
               value += "\n" + std::string(line) + ": " + HeaderIn(real.headers, line);
             }
           }
           headers.emplace_back(name, value);
         }
         return std::pair{real.data, headers};
       },
       true},
  };
  // A request of the attacker's own, of the same sender as a copy the
  // library drops (in the order sent): the peer holds two all the same.
  const std::string filler = Message(0, "Attacker", "TCP::sys1::SvcMgr", 1, 0x103, "status");
  int run = 0;
  for (const Attack& attack : attacks) {
    // Its own, so that it never sees the last run's copy as this run's request.
    RawClient attacker(server_->Url());
    natsSubscription* watch = attacker.Subscribe("talven.addr.>");
    // Held until both came, then answered newest first; unverified ones
    // with 9, as the agent refuses them.
    const fs::path log = scratch_ / ("peer" + std::to_string(++run) + ".log");
    ChildProcess& peer = StartPeer("SvcMgr", sys1Config_,
                                   {"--hold", "2", "--unverified-rc", "9", "--log", log.string()});
    // Past the first moments after its start, in which a signed request is
    // refused as possibly taken by a process before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const RawClient::Received real = StartRequest(watch);
    ASSERT_FALSE(real.reply.empty()) << attack.label;
    // Sent once the real one is there, so that its answer comes first.
    for (int i = 0; i < 200 && ReadText(log).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto [bytes, headers] = attack.forge(real);
    if (!attack.raw) {
      attacker.PublishWithHeaders(real.subject, real.reply, bytes, headers);
    } else {
      std::string lines;
      for (const auto& [name, value] : headers) lines += name + ": " + value + "\r\n";
      ASSERT_TRUE(PublishRawHeaders(server_->Port(), real.subject, real.reply, lines, bytes));
      const std::string sameSender = real.reply.substr(0, real.reply.rfind('.')) + ".999999";
      ASSERT_TRUE(PublishRawHeaders(server_->Port(), real.subject, sameSender, "", filler));
    }
    const Finished finished = asker_->Wait(std::chrono::seconds(20));
    EXPECT_EQ(finished.out, RcLine(0) + "param stop\n") << attack.label << "\n" << finished.err;
    peer.Terminate();
  }
}

// A reply no one signed, or a stranger signed, is never delivered: the
// request waits on and, with no real reply, ends as untrusted.
TEST_F(SignedRepliesTest, AnUntrustedReplyIsSetAsideAndTheRequestEndsUntrusted) {
  StartPeer("SvcMgr", sys1Config_, {"--silent"});
  RawClient attacker(server_->Url());
  natsSubscription* watch = attacker.Subscribe("talven.addr.>");
  const RawClient::Received real = StartRequest(watch, 1500);
  ASSERT_FALSE(real.reply.empty());
  const uint32_t id = messaging::MessageHeader::Read(real.data.data()).messageId;
  const std::string done = Message(1, "SvcMgr", "SvcDownBatch", id, 0, "done");
  attacker.Publish(real.reply, "", done);
  const std::shared_ptr<const PrivateKey> stranger = PrivateKey::Generate();
  attacker.PublishWithHeaders(
      real.reply, "", done,
      wtlipc_nats::MessageSigner(stranger).SignReply(real.reply, signing::Digest{}, done));
  EXPECT_EQ(asker_->Wait(std::chrono::seconds(20)).out, RcLine(WTLIPC_RC_UNTRUSTED_REPLY));
}

// A subscriber in the queue group the nodes once shared by a fixed name
// takes none of their requests.
TEST_F(NatsTest, NoOneOutsideANodesQueueGroupTakesItsRequests) {
  StartPeer("Echo", Config("sys1.toml", kSys1));
  RawClient interceptor(server_->Url());
  natsSubscription* taken = interceptor.QueueSubscribe("talven.>", "nodes");
  RawClient asker(server_->Url());
  natsSubscription* replies = asker.Subscribe("test.replies");
  const std::string subject =
      wtlipc_nats::SubjectScheme("talven", kSys1.name).SystemSubject("Echo");
  constexpr int kRequests = 16;
  for (int i = 0; i < kRequests; ++i) {
    asker.Publish(subject, "test.replies",
                  Message(0, "Asker", "Echo", static_cast<uint32_t>(i + 1), 1, "x"));
  }
  int answered = 0;
  while (answered < kRequests && !RawClient::Next(replies, 5000).first.empty()) ++answered;
  EXPECT_EQ(answered, kRequests);
  // It still sees them, as any subscriber may: it only cannot take them.
  EXPECT_FALSE(RawClient::Next(taken, 1000).first.empty());
}

}  // namespace
}  // namespace nats_tests
