// "NetMgr" in-process, over the scriptable messaging library: a tool node
// asks the node under test; a peer node named "NetMgr" plays the other
// system, which the library reaches for any "TYPE::ADDRESS::NetMgr".
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipclib/scriptable_control.h"
#include "messaging/command.h"
#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "messaging/service_node.h"
#include "nodes/admission.h"
#include "nodes/netmgr_node.h"

namespace {

using messaging::Command;
using std::string_literals::operator""s;

constexpr const char* kUnderTest = "NetMgrUnderTest";
constexpr const char* kToolName = "Tool";
// Short, so that a question nobody answers expires after a few ticks.
constexpr uint32_t kAskTimeoutMs = 1000;

class FakeLocalSystem : public agent::LocalSystem {
 public:
  FakeLocalSystem(std::optional<std::string> name, std::set<std::string> addresses)
      : name_(std::move(name)), addresses_(std::move(addresses)) {}
  std::optional<std::string> Name() const override { return name_; }
  bool IsLocalAddress(const std::string& type, const std::string& address) const override {
    return addresses_.count(type + "::" + address) != 0;
  }

 private:
  std::optional<std::string> name_;
  std::set<std::string> addresses_;
};

// The other system's "NetMgr": answers "who are you" as told, or keeps the
// question unanswered.
class PeerNetMgr : public messaging::ServiceNode {
 public:
  PeerNetMgr() : ServiceNode(protocol::kNetMgrNodeName, 0, Unregistered{}) {}

  uint32_t returnCode = 0;
  std::optional<std::string> replyParam =
      protocol::EncodeNameReply(protocol::NameSource::ThisSystem, "BETA");
  bool keepUnanswered = false;
  std::atomic<int> questions{0};

 protected:
  int HandleRequest(Command& request) override {
    ++questions;
    if (keepUnanswered) {
      kept_.push_back(DeferReply(request));
      return 1;
    }
    request.SetReturnCode(returnCode);
    if (replyParam) {
      request.AddReplyParamCopy(replyParam->data(), static_cast<uint32_t>(replyParam->size()));
    }
    return 1;
  }

 private:
  std::vector<messaging::DeferredReply> kept_;  // touched only on the library's thread
};

struct Answer {
  uint32_t returnCode = 0;
  std::string param;  // reply parameter 0
};

// Parameter bytes as a query carries them: the text and its zero byte.
std::string Text(const std::string& text) { return text + '\0'; }

std::optional<std::string> NameIn(const Answer& answer) {
  return protocol::DecodeNameReply(answer.param.data(), static_cast<uint32_t>(answer.param.size()));
}

uint32_t SourceIn(const Answer& answer) {
  return answer.param.size() >= 4 ? messaging::wire::Read32(answer.param.data(), 0) : 0xFFFFFFFFu;
}

class NetMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(messaging::LoadIpcLibrary(), 1);
    ScriptableReset();
    outstandingAtStart_ = ScriptableOutstandingMessages();
    // Every tick reports 50 ms: the question expires after 20 ticks, the
    // tool's own query (15 s) only after 300.
    ScriptableSetTicker(5, 50);
    tool_ = std::make_unique<messaging::ServiceNode>(kToolName, 0);
    ASSERT_TRUE(tool_->IsRegistered());
  }

  void TearDown() override {
    ScriptableSetTicker(0, 0);
    node_.reset();
    peer_.reset();
    tool_.reset();
    EXPECT_EQ(ScriptableWaitIdle(10000), 1u);
    EXPECT_EQ(ScriptableOutstandingMessages(), outstandingAtStart_) << "message blocks leaked";
    EXPECT_EQ(ScriptableForeignFrees(), 0u);
  }

  void StartNode(std::map<std::string, std::string> table = {},
                 std::optional<std::string> ownName = "ALPHA") {
    agent::NetMgrOptions options;
    options.nodeName = kUnderTest;
    options.localSystem = std::make_shared<FakeLocalSystem>(
        std::move(ownName), std::set<std::string>{"TCP::alpha", "TCP::10.0.0.1"});
    options.askTimeoutMs = kAskTimeoutMs;
    node_ = std::make_unique<messaging::Registered<agent::NetMgrNode>>(
        agent::NetMgrSettings{std::move(table)}, options);
    ASSERT_TRUE(node_->IsRegistered());
  }

  PeerNetMgr& StartPeer() {
    peer_ = std::make_unique<messaging::Registered<PeerNetMgr>>();
    EXPECT_TRUE(peer_->IsRegistered());
    return *peer_;
  }

  Answer Ask(uint32_t code, const std::vector<std::string>& params) {
    Command query(code);
    query.SetDestination(kUnderTest);
    for (const std::string& param : params) {
      query.AddRequestParamCopy(param.data(), static_cast<uint32_t>(param.size()));
    }
    tool_->Send(query);
    Answer answer{query.ReturnCode(), {}};
    if (query.ReplyParam(0)) {
      answer.param.assign(static_cast<const char*>(query.ReplyParam(0)), query.ReplyParamSize(0));
    }
    return answer;
  }

  Answer AskName(const std::string& type, const std::string& address) {
    return Ask(protocol::kQuerySystemName, {Text(type), Text(address)});
  }

  // Destinations of the "who are you" questions the node sent.
  static std::vector<std::string> QuestionsSent() {
    std::vector<std::string> destinations;
    for (const auto& record : scriptable::TakeRecords()) {
      if (record.kind == SCRIPTABLE_RECORD_TIMEOUT) continue;
      const auto header = messaging::MessageHeader::Read(record.bytes.data());
      if (header.type != 0 || header.code != protocol::kQueryOwnSystemName) continue;
      destinations.emplace_back(reinterpret_cast<const char*>(record.bytes.data()) +
                                header.destinationOffset);
    }
    return destinations;
  }

  std::unique_ptr<messaging::ServiceNode> tool_;
  std::unique_ptr<agent::NetMgrNode> node_;
  std::unique_ptr<PeerNetMgr> peer_;

 private:
  uint32_t outstandingAtStart_ = 0;
};

TEST_F(NetMgrTest, OwnAddressGivesThisSystemsNameWithoutAskingAnyone) {
  StartNode();
  StartPeer();
  const Answer answer = AskName("TCP", "10.0.0.1");
  EXPECT_EQ(answer.returnCode, 0u);
  EXPECT_EQ(NameIn(answer), "ALPHA");
  EXPECT_EQ(SourceIn(answer), static_cast<uint32_t>(protocol::NameSource::ThisSystem));
  EXPECT_EQ(peer_->questions.load(), 0);
}

TEST_F(NetMgrTest, ReplyLayoutCarriesSourceLengthAndOffset) {
  StartNode();
  const Answer answer = AskName("TCP", "alpha");
  ASSERT_EQ(answer.returnCode, 0u);
  ASSERT_EQ(answer.param.size(), 12u + 5u + 1u);
  EXPECT_EQ(messaging::wire::Read32(answer.param.data(), 0), 0u);
  EXPECT_EQ(messaging::wire::Read32(answer.param.data(), 4), 5u);
  EXPECT_EQ(messaging::wire::Read32(answer.param.data(), 8), 12u);
  EXPECT_EQ(answer.param.substr(12), "ALPHA"s + '\0');
}

TEST_F(NetMgrTest, OtherAddressIsAskedOfThatSystemsNetMgr) {
  StartNode({{"TCP::beta", "FROM-TABLE"}});
  StartPeer();
  const Answer answer = AskName("TCP", "beta");
  EXPECT_EQ(answer.returnCode, 0u);
  EXPECT_EQ(NameIn(answer), "BETA") << "the system's own answer beats the table";
  EXPECT_EQ(SourceIn(answer), static_cast<uint32_t>(protocol::NameSource::AskedSystem));
  EXPECT_EQ(QuestionsSent(), std::vector<std::string>{"TCP::beta::NetMgr"});
}

// The other system cannot tell: its refusal, a reply the node must not
// trust, or no reply at all. The table then decides, and without an entry
// the address is unknown.
struct NoAnswerCase {
  const char* what;
  uint32_t returnCode;
  std::optional<std::string> replyParam;
  bool keepUnanswered;
  bool peerExists;
};

void PrintTo(const NoAnswerCase& c, std::ostream* out) { *out << c.what; }

std::string Layout(uint32_t offset, const std::string& tail) {
  std::string param(12, '\0');
  messaging::wire::Write32(param.data(), 8, offset);
  return param + tail;
}

const NoAnswerCase kNoAnswerCases[] = {
    {"refused", protocol::kNetMgrOwnNameUnknown, std::nullopt, false, true},
    {"no parameter", 0, std::nullopt, false, true},
    {"parameter shorter than its header", 0, "\x0c\0\0\0"s, false, true},
    {"offset past the end", 0, Layout(40, "BETA"s + '\0'), false, true},
    {"name without its zero byte", 0, Layout(12, "BETA"), false, true},
    {"empty name", 0, Layout(12, "\0"s), false, true},
    {"control character in the name", 0, Layout(12, "BE\nTA"s + '\0'), false, true},
    {"name of 256 bytes", 0, Layout(12, std::string(256, 'B') + '\0'), false, true},
    {"never answered", 0, std::nullopt, true, true},
    {"nobody at the address", 0, std::nullopt, false, false},
};

class NoAnswerTest : public NetMgrTest, public ::testing::WithParamInterface<NoAnswerCase> {
 protected:
  void StartPeerAsTold() {
    const NoAnswerCase& c = GetParam();
    if (!c.peerExists) return;
    PeerNetMgr& peer = StartPeer();
    peer.returnCode = c.returnCode;
    peer.replyParam = c.replyParam;
    peer.keepUnanswered = c.keepUnanswered;
  }
};

TEST_P(NoAnswerTest, StaticTableAnswersWithItsKeysNormalized) {
  StartNode({{"tcp::Beta.Example", "BETA-TABLE"}, {"IPX::AB.CD", "IPX-SYS"}});
  StartPeerAsTold();
  Answer answer = AskName("TCP", "BETA.example");
  EXPECT_EQ(answer.returnCode, 0u);
  EXPECT_EQ(NameIn(answer), "BETA-TABLE");
  EXPECT_EQ(SourceIn(answer), static_cast<uint32_t>(protocol::NameSource::StaticTable));
  // Only TCP addresses compare without regard to case.
  EXPECT_EQ(AskName("ipx", "AB.CD").returnCode, 0u);
  EXPECT_EQ(AskName("IPX", "ab.cd").returnCode, protocol::kNetMgrUnknownAddress);
}

TEST_P(NoAnswerTest, WithoutTableEntryTheAddressIsUnknown) {
  StartNode();
  StartPeerAsTold();
  const Answer answer = AskName("TCP", "gamma");
  EXPECT_EQ(answer.returnCode, protocol::kNetMgrUnknownAddress);
  EXPECT_TRUE(answer.param.empty());
}

INSTANTIATE_TEST_SUITE_P(OtherSystem, NoAnswerTest, ::testing::ValuesIn(kNoAnswerCases),
                         [](const ::testing::TestParamInfo<NoAnswerCase>& test) {
                           std::string name;
                           for (const char c : std::string(test.param.what)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

struct MalformedCase {
  const char* what;
  std::vector<std::string> params;
};

const MalformedCase kMalformedCases[] = {
    {"no parameters", {}},
    {"type only", {Text("TCP")}},
    {"type without zero byte", {"TCP", Text("beta")}},
    {"address without zero byte", {Text("TCP"), "beta"}},
    {"empty address parameter", {Text("TCP"), ""}},
    {"zero byte inside the address", {Text("TCP"), "be\0ta\0"s}},
    {"colon in the address", {Text("TCP"), Text("beta::SvcMgr")}},
    {"colon in the type", {Text("TCP:x"), Text("beta")}},
    {"address of 256 bytes", {Text("TCP"), Text(std::string(256, 'a'))}},
};

TEST_F(NetMgrTest, MalformedQueriesAreRefusedWithoutAskingAnyone) {
  StartNode({{"TCP::beta", "BETA"}});
  StartPeer();
  for (const MalformedCase& c : kMalformedCases) {
    const Answer answer = Ask(protocol::kQuerySystemName, c.params);
    EXPECT_EQ(answer.returnCode, protocol::kNetMgrMalformedQuery) << c.what;
    EXPECT_TRUE(answer.param.empty()) << c.what;
  }
  EXPECT_EQ(peer_->questions.load(), 0);
  // The longest accepted address, an empty type and IPv6 addresses are fine.
  EXPECT_EQ(AskName("TCP", std::string(255, 'a')).returnCode, 0u);
  EXPECT_EQ(AskName("", "x").returnCode, 0u);
  EXPECT_EQ(AskName("TCP", "fe80::1").returnCode, 0u);
  EXPECT_EQ(AskName("TCP", "[2001:db8::7]").returnCode, 0u);
}

TEST_F(NetMgrTest, WhoAreYouAnswersThisSystemsOwnName) {
  StartNode();
  const Answer answer = Ask(protocol::kQueryOwnSystemName, {});
  EXPECT_EQ(answer.returnCode, 0u);
  EXPECT_EQ(NameIn(answer), "ALPHA");
  EXPECT_EQ(Ask(0x4242, {}).returnCode, protocol::kNetMgrUnknownCommand);
}

TEST_F(NetMgrTest, WithoutOwnNameOnlyTheTableKnowsOwnAddresses) {
  StartNode({{"TCP::alpha", "ALPHA-TABLE"}}, std::nullopt);
  StartPeer();
  EXPECT_EQ(Ask(protocol::kQueryOwnSystemName, {}).returnCode, protocol::kNetMgrOwnNameUnknown);
  EXPECT_EQ(NameIn(AskName("TCP", "alpha")), "ALPHA-TABLE");
  EXPECT_EQ(AskName("TCP", "10.0.0.1").returnCode, protocol::kNetMgrUnknownAddress);
  EXPECT_EQ(peer_->questions.load(), 0) << "its own addresses are never asked about";
}

TEST_F(NetMgrTest, ReloadReplacesTheTable) {
  StartNode({{"TCP::gamma", "OLD"}});
  EXPECT_EQ(NameIn(AskName("TCP", "gamma")), "OLD");
  node_->Reload({{{"TCP::delta", "NEW"}}});
  EXPECT_EQ(AskName("TCP", "gamma").returnCode, protocol::kNetMgrUnknownAddress);
  EXPECT_EQ(NameIn(AskName("TCP", "delta")), "NEW");
}

TEST_F(NetMgrTest, ReloadWhileQueriesRunKeepsEveryAnswerWhole) {
  StartNode({{"TCP::gamma", "ONE"}});
  StartPeer().returnCode = protocol::kNetMgrOwnNameUnknown;
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      node_->Reload({{{"TCP::gamma", i % 2 ? "ONE" : "TWO"}}});
    }
  });
  for (int i = 0; i < 30; ++i) {
    const auto name = NameIn(AskName("TCP", "gamma"));
    EXPECT_TRUE(name == "ONE" || name == "TWO");
  }
  done = true;
  reloader.join();
}

TEST_F(NetMgrTest, QuestionInFlightDoesNotHoldUpOtherQueries) {
  StartNode();
  PeerNetMgr& peer = StartPeer();
  peer.keepUnanswered = true;
  ScriptableSetTicker(0, 0);
  // A first query, from a node that has gone, waits for the other system...
  Command first(protocol::kQuerySystemName);
  first.SetSource("Gone");
  first.SetDestination(kUnderTest);
  first.AddRequestParamCopy("TCP", 4);
  first.AddRequestParamCopy("beta", 5);
  void* message = first.BuildRequest();
  ASSERT_NE(message, nullptr);
  const uint32_t size = messaging::wire::Read32(message, 0);
  ASSERT_EQ(ScriptableDeliverMessage(kUnderTest, message, size, 0, SCRIPTABLE_ON_LIBRARY_THREAD),
            1u);
  messaging::IpcFreeMessage(message);
  for (int i = 0; i < 10000 && peer.questions == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(peer.questions.load(), 1);
  // ...while the next one is answered.
  EXPECT_EQ(NameIn(AskName("TCP", "alpha")), "ALPHA");
  // Destroyed with the question still out: nothing leaks, nothing crashes.
}

// Hands the node a name query from `source`, as the library would.
void DeliverQuery(const char* source, const char* address) {
  Command query(protocol::kQuerySystemName);
  query.SetSource(source);
  query.SetDestination(kUnderTest);
  query.AddRequestParamCopy("TCP", 4);
  query.AddRequestParamCopy(address, static_cast<uint32_t>(std::strlen(address) + 1));
  void* message = query.BuildRequest();
  ASSERT_NE(message, nullptr);
  const uint32_t size = messaging::wire::Read32(message, 0);
  ASSERT_EQ(ScriptableDeliverMessage(kUnderTest, message, size, 0, SCRIPTABLE_ON_CALLER), 1u);
  messaging::IpcFreeMessage(message);
}

TEST_F(NetMgrTest, AFloodingSourceGetsBusyAndLeavesPlacesToOthers) {
  StartNode({{"TCP::known", "KNOWN"}});
  PeerNetMgr& peer = StartPeer();
  peer.keepUnanswered = true;
  ScriptableSetTicker(0, 0);
  // One source fills its places with questions the other system never answers.
  for (size_t i = 0; i < agent::kMaxAsksPerSource; ++i) DeliverQuery(kToolName, "beta");
  for (int i = 0; i < 10000 && peer.questions < static_cast<int>(agent::kMaxAsksPerSource); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(peer.questions.load(), static_cast<int>(agent::kMaxAsksPerSource));
  // Its next question is refused at once, unless the table knows the answer.
  EXPECT_EQ(AskName("TCP", "beta").returnCode, protocol::kNetMgrBusy);
  const Answer known = AskName("TCP", "known");
  EXPECT_EQ(NameIn(known), "KNOWN");
  EXPECT_EQ(SourceIn(known), static_cast<uint32_t>(protocol::NameSource::StaticTable));
  // Another source still gets a place.
  DeliverQuery("Other", "beta");
  for (int i = 0; i < 10000 && peer.questions <= static_cast<int>(agent::kMaxAsksPerSource); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(peer.questions.load(), static_cast<int>(agent::kMaxAsksPerSource) + 1);
  // The refusals are summed up in one line, not one line each.
  ::testing::internal::CaptureStderr();
  node_.reset();
  const std::string summary = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(summary.find("NetMgr: busy: refused 2 name questions"), std::string::npos) << summary;
  EXPECT_NE(summary.find("most from \"Tool\" (2)"), std::string::npos) << summary;
}

TEST(Admission, BoundsInAllAndPerSourceAndCountsWhatItRefuses) {
  agent::Admission admission(3, 2);
  EXPECT_TRUE(admission.Admit("A"));
  EXPECT_TRUE(admission.Admit("A"));
  EXPECT_FALSE(admission.Admit("A"));  // its own places are taken
  EXPECT_TRUE(admission.Admit("B"));
  EXPECT_FALSE(admission.Admit("C"));  // all places are taken
  EXPECT_FALSE(admission.Admit("A"));
  admission.Release("A");
  EXPECT_TRUE(admission.Admit("C"));
  EXPECT_EQ(admission.InFlight(), 3u);
  admission.Release("nobody");  // not holding a place: changes nothing
  EXPECT_EQ(admission.InFlight(), 3u);
  const auto refused = admission.TakeRefusals();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->count, 3u);
  EXPECT_EQ(refused->sources, 2u);
  EXPECT_EQ(refused->topSource, "A");
  EXPECT_EQ(refused->topCount, 2u);
  EXPECT_FALSE(admission.TakeRefusals());
}

TEST(NetMgrLibrary, LibraryWithoutExtensionsKnowsNoNameAndNoAddress) {
  ASSERT_EQ(messaging::LoadIpcLibrary(), 1);
  const auto local = agent::LocalSystemFromLibrary();
  EXPECT_EQ(local->Name(), std::nullopt);
  EXPECT_FALSE(local->IsLocalAddress("TCP", "127.0.0.1"));
}

}  // namespace
