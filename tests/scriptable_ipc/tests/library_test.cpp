/*
 * Tests the library through its exported functions, from plain routing to scripted answers and
 * node deletion. A typical test registers a callback as a node, sends or injects messages, waits
 * for the library thread to go idle and compares what the callback stored with bytes built by
 * Message. The fixture resets the library's shared state around each test and compares the number
 * of outstanding message blocks, so a block has to end up with exactly one owner who frees it: the
 * library once it accepts a message, the caller if it refuses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipclib/scriptable_control.h"
#include "messaging/ipc_abi.h"
#include "messaging/message_format.h"

namespace {

using Bytes = std::vector<uint8_t>;
using messaging::wire::Read32;
using messaging::wire::Write16;
using messaging::wire::Write32;

// An upper limit in milliseconds, not a delay: waits end as soon as their condition holds, so a
// large value costs time only when a test fails.
constexpr uint32_t kWait = 10000;

// A message in the wire format, laid out as the node lays it out.
Bytes Message(uint16_t type, uint32_t code, uint32_t id, const std::string& source,
              const std::string& destination, const std::vector<Bytes>& params = {}) {
  // The header takes 32 bytes and each name is followed by a NUL. For "Tester" and "Peer" the
  // destination starts at 32 + 7 = 39 and the length table at 39 + 5 = 44.
  const size_t table = 32 + source.size() + 1 + destination.size() + 1;
  const size_t data = table + 4 * params.size();
  size_t total = data;
  for (const auto& param : params) total += param.size();
  // The zero fill supplies the NUL after each name and the header bytes that are not written
  // below.
  Bytes m(total, 0);
  Write32(m.data(), 0, static_cast<uint32_t>(total));
  Write16(m.data(), 4, 32);
  Write16(m.data(), 6, type);
  Write16(m.data(), 8, static_cast<uint16_t>(source.size() + 1));
  Write16(m.data(), 10, 32);
  Write16(m.data(), 12, static_cast<uint16_t>(destination.size() + 1));
  Write16(m.data(), 14, static_cast<uint16_t>(32 + source.size() + 1));
  Write32(m.data(), 18, code);
  Write16(m.data(), 22, static_cast<uint16_t>(params.size()));
  Write16(m.data(), 24, static_cast<uint16_t>(table));
  Write16(m.data(), 26, static_cast<uint16_t>(data));
  Write32(m.data(), 28, id);
  std::memcpy(m.data() + 32, source.data(), source.size());
  std::memcpy(m.data() + 32 + source.size() + 1, destination.data(), destination.size());
  size_t position = data;
  for (size_t i = 0; i < params.size(); ++i) {
    // The table holds one 32-bit length per parameter; the parameter bytes themselves follow the
    // whole table back to back, with no padding.
    Write32(m.data(), table + 4 * i, static_cast<uint32_t>(params[i].size()));
    std::memcpy(m.data() + position, params[i].data(), params[i].size());
    position += params[i].size();
  }
  return m;
}

// A copy of the bytes in a block of the library, as a node would hand it over.
void* Block(const Bytes& bytes) {
  void* block = AllocateMessage(static_cast<uint32_t>(bytes.size()));
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// Two lower-case digits per byte, high half first, to match the library's log: 0x1A gives "1a".
std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// The terminating NUL is part of the parameter, so "B1" gives three bytes and "" gives one.
Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }

// What a node receives: each call of its callback, the message copied and
// freed as a node does.
class Inbox {
 public:
  // One callback call as it was seen. For a tick the message pointer was null and bytes stays
  // empty; value is the callback's last argument in both cases.
  struct Event {
    bool tick = false;
    uint32_t value = 0;
    Bytes bytes;
    bool onLibraryThread = false;
    std::thread::id thread;
  };

  static int32_t TALVEN_WINAPI Callback(void* context, void* message, uint32_t value) {
    Event event{message == nullptr,
                value,
                {},
                ScriptableIsLibraryThread() != 0,
                std::this_thread::get_id()};
    if (message != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(message);
      // The callback gets no length, so the size comes from the first field of the message. The
      // copy must be made before the block is freed.
      event.bytes.assign(bytes, bytes + Read32(bytes, 0));
      FreeMessage(message);
    }
    auto* inbox = static_cast<Inbox*>(context);
    // Taken only after the message is copied and freed, so no library call is made while holding
    // the inbox mutex.
    std::lock_guard lock(inbox->mutex_);
    inbox->events_.push_back(std::move(event));
    inbox->arrived_.notify_all();
    return 0;
  }

  // Waits for `count` events in all (not assumed to take any given time).
  std::vector<Event> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // The result of the wait is ignored: after a time-out the caller gets the events so far and
    // has to check their number itself.
    arrived_.wait_for(lock, std::chrono::milliseconds(kWait),
                      [&] { return events_.size() >= count; });
    return events_;
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptableReset();
    // Taken after the reset, as the baseline that TearDown compares with; the count need not be
    // zero.
    outstanding_ = ScriptableOutstandingMessages();
  }

  void TearDown() override {
    // Nodes go first, because the library holds raw pointers to the inboxes, which are destroyed
    // with the fixture after TearDown.
    for (const auto& name : nodes_) DeleteSvcNode(name.c_str());
    ScriptableReset();
    EXPECT_EQ(ScriptableOutstandingMessages(), outstanding_) << "message blocks leaked";
  }

  // A node whose inbox lives until the node is deleted in TearDown.
  Inbox& Register(const std::string& name) {
    // A deque keeps references to its elements valid when it grows at the end, so earlier inboxes
    // stay where the library expects them. Inbox holds a mutex and could not be moved anyway.
    Inbox& inbox = inboxes_.emplace_back();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and works only in void
    // functions.
    EXPECT_NE(CreateSvcNode(name.c_str(), &inbox, &Inbox::Callback), 0u) << name;
    nodes_.push_back(name);
    return inbox;
  }

  static std::string TempPath(const std::string& name) {
    // The test name keeps the files of different tests apart. It is available only while a test
    // runs, so call this from a test body or the fixture's hooks.
    return ::testing::TempDir() + "scriptable_" + name + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // A path as quoted script text: Windows paths hold backslashes.
  static std::string Quoted(const std::string& path) {
    std::string text = "\"";
    for (const char c : path) {
      // A backslash or quote gets a backslash in front: C:\t becomes "C:\\t", which the script
      // parser turns back into the original.
      if (c == '\\' || c == '"') text.push_back('\\');
      text.push_back(c);
    }
    return text + "\"";
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    // Binary mode keeps line ends as written on every platform. The temporary stream closes the
    // file at the end of the statement, before the script is loaded.
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  uint32_t outstanding_ = 0;
  std::deque<Inbox> inboxes_;
  std::vector<std::string> nodes_;
};

TEST_F(LibraryTest, RoutesToARegisteredNodeOnTheLibraryThread) {
  Inbox& peer = Register("Peer");
  // The node is registered as "Peer" and addressed by a longer name, so routing has to go by the
  // last component.
  const Bytes request = Message(0, 7, 11, "Tester", "TCP::sys1::Peer", {Text("B1")});
  ASSERT_EQ(EnqueueMessage(Block(request)), 1);
  // A reply to a node nobody registered is taken and dropped.
  ASSERT_EQ(EnqueueMessage2(Block(Message(1, 0, 11, "Peer", "Tester")), 1), 1);
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);

  const auto events = peer.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, request);
  EXPECT_TRUE(events[0].onLibraryThread);

  // Both calls are recorded in call order, including the one whose message found no node. Taking
  // the records also empties the list, which the count of 0 below confirms.
  const auto records = scriptable::TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, SCRIPTABLE_RECORD_ENQUEUE);
  EXPECT_EQ(records[0].bytes, request);
  EXPECT_EQ(records[1].kind, SCRIPTABLE_RECORD_ENQUEUE2);
  EXPECT_EQ(records[1].value, 1u);
  EXPECT_EQ(ScriptableRecordCount(), 0u);
  EXPECT_EQ(ScriptableCallCount(SCRIPTABLE_ENQUEUE_MESSAGE2), 1u);
}

TEST_F(LibraryTest, DeliversMessagesAndTicksWhereAsked) {
  Inbox& inbox = Register("Node");
  const Bytes message = Message(0, 1, 2, "Peer", "Node");
  const auto size = static_cast<uint32_t>(message.size());

  // The value differs in each delivery (77, 250, 5, 9, 1), so a mixed-up event shows in the checks
  // below.
  ASSERT_EQ(ScriptableDeliverMessage("Node", message.data(), size, 77, SCRIPTABLE_ON_CALLER), 1u);
  ASSERT_EQ(ScriptableDeliverTick("Node", 250, SCRIPTABLE_ON_LIBRARY_THREAD), 1u);
  // Without this wait the tick on the library thread could land after the held deliveries, and the
  // fixed event order below would not hold.
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);
  ASSERT_EQ(ScriptableDeliverMessage("Node", message.data(), size, 5, SCRIPTABLE_HELD), 1u);
  // A null name addresses the nodes in general; here that is the one registered node, so it adds
  // one event.
  ASSERT_EQ(ScriptableDeliverTick(nullptr, 9, SCRIPTABLE_HELD), 1u);
  EXPECT_EQ(inbox.Events().size(), 2u) << "held deliveries wait";
  EXPECT_EQ(ScriptableDeliverHeld(), 2u);
  // The library thread starts again after a stop.
  ScriptableStop();
  ASSERT_EQ(ScriptableDeliverTick("Node", 1, SCRIPTABLE_ON_LIBRARY_THREAD), 1u);
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);

  const auto events = inbox.Events();
  ASSERT_EQ(events.size(), 5u);
  // Held deliveries run on the thread that calls ScriptableDeliverHeld, so events 2 and 3 carry
  // this thread's id, as event 0 does.
  const auto self = std::this_thread::get_id();
  EXPECT_EQ(events[0].bytes, message);
  EXPECT_EQ(events[0].value, 77u);
  EXPECT_EQ(events[0].thread, self);
  EXPECT_TRUE(events[1].tick);
  EXPECT_EQ(events[1].value, 250u);
  EXPECT_TRUE(events[1].onLibraryThread);
  EXPECT_EQ(events[2].bytes, message);
  EXPECT_EQ(events[2].thread, self);
  EXPECT_TRUE(events[3].tick);
  EXPECT_EQ(events[3].value, 9u);
  EXPECT_EQ(events[3].thread, self);
  EXPECT_TRUE(events[4].onLibraryThread);

  // Unknown nodes: refused on the caller, dropped (and freed) when queued.
  EXPECT_EQ(ScriptableDeliverMessage("Nobody", message.data(), size, 0, SCRIPTABLE_ON_CALLER), 0u);
  EXPECT_EQ(
      ScriptableDeliverMessage("Nobody", message.data(), size, 0, SCRIPTABLE_ON_LIBRARY_THREAD),
      1u);
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);
  // Both count: the one refused with 0 and the one accepted with 1 but found undeliverable later.
  EXPECT_EQ(ScriptableDroppedDeliveries(), 2u);
}

TEST_F(LibraryTest, RefusesWhenToldAndRefusesMalformedOrForeignMessages) {
  const Bytes request = Message(0, 1, 1, "Tester", "Peer");
  // The count is used up call by call, giving 0, 0, 1. It is set for EnqueueMessage but also
  // governs EnqueueMessage2, which the loop calls.
  ScriptableRefuse(SCRIPTABLE_ENQUEUE_MESSAGE, 2);
  for (const int32_t expected : {0, 0, 1}) {
    void* block = Block(request);
    const int32_t result = EnqueueMessage2(block, 1);
    EXPECT_EQ(result, expected);
    if (result == 0) FreeMessage(block);  // a refused message stays the caller's
  }
  ScriptableRefuse(SCRIPTABLE_ENQUEUE_MESSAGE, SCRIPTABLE_ALWAYS);
  for (int i = 0; i < 3; ++i) {
    void* block = Block(request);
    EXPECT_EQ(EnqueueMessage(block), 0);
    FreeMessage(block);
  }
  ScriptableRefuse(SCRIPTABLE_ENQUEUE_MESSAGE, 0);

  Bytes malformed = request;
  // The name fills bytes 32 to 37, so byte 38 is its NUL.
  malformed[32 + 6] = 'x';  // "Tester" loses its NUL
  void* block = Block(malformed);
  EXPECT_EQ(EnqueueMessage(block), 0);
  FreeMessage(block);
  // Carries its own length in the first byte but was never allocated by the library, so its origin
  // is what must get it refused.
  uint8_t foreign[64] = {64};
  EXPECT_EQ(EnqueueMessage(foreign), 0);
  EXPECT_EQ(EnqueueMessage(nullptr), 0);
  FreeMessage(foreign);
  EXPECT_EQ(ScriptableForeignFrees(), 1u);

  const auto records = scriptable::TakeRecords();
  // Three calls in the loop, three under SCRIPTABLE_ALWAYS, then the malformed, the foreign and
  // the null message: 3 + 3 + 3 = 9. Index 6 is therefore the malformed one and index 7 the
  // foreign one, recorded without bytes.
  ASSERT_EQ(records.size(), 9u) << "refused messages are recorded too";
  EXPECT_EQ(records[6].bytes, malformed);
  EXPECT_EQ(records[6].result, 0u);
  EXPECT_TRUE(records[7].bytes.empty());

  // One refusal: the first allocation fails and the second succeeds.
  ScriptableRefuse(SCRIPTABLE_ALLOCATE_MESSAGE, 1);
  EXPECT_EQ(AllocateMessage(8), nullptr);
  void* allowed = AllocateMessage(8);
  EXPECT_NE(allowed, nullptr);
  FreeMessage(allowed);

  Inbox inbox;  // never called: no node of it gets registered
  ScriptableRefuse(SCRIPTABLE_CREATE_SVC_NODE, 1);
  EXPECT_EQ(CreateSvcNode("Node", &inbox, &Inbox::Callback), 0u);
  // Succeeds under the name just refused, so a refused creation must not leave the name taken.
  Register("Node");
  EXPECT_EQ(CreateSvcNode("Node", &inbox, &Inbox::Callback), 0u) << "names are unique";
  EXPECT_EQ(CreateSvcNode("", &inbox, &Inbox::Callback), 0u);
  EXPECT_EQ(CreateSvcNode(nullptr, &inbox, &Inbox::Callback), 0u);
}

TEST_F(LibraryTest, AutoReplierAnswersWithTheRequestsIdAndNamesExchanged) {
  Inbox& tester = Register("Tester");
  ScriptableAutoReply config{};
  config.returnCode = 5;
  config.delivery = SCRIPTABLE_ON_LIBRARY_THREAD;
  // Two ticks come before each reply, so the two requests give tick, tick, reply, tick, tick,
  // reply: six events, with the replies at 2 and 5.
  config.ticksBefore = 2;
  config.tickMilliseconds = 500;
  ScriptableSetAutoReply(&config);

  const Bytes stop = Message(0, 0x102, 99, "Tester", "TCP::sys1::SvcMgr", {Text("B1")});
  ASSERT_EQ(EnqueueMessage(Block(stop)), 1);
  ASSERT_EQ(EnqueueMessage(Block(Message(2, 4, 100, "Tester", "NetMgr"))), 1);
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);

  auto events = tester.Events();
  ASSERT_EQ(events.size(), 6u);
  for (const size_t tick : {0u, 1u, 3u, 4u}) {
    EXPECT_TRUE(events[tick].tick);
    EXPECT_EQ(events[tick].value, 500u);
  }
  // The reply type is the request type plus one (0 gives 1, 2 gives 3) and the code field carries
  // the return code 5. The source is the request's full destination, not just its last component.
  EXPECT_EQ(events[2].bytes, Message(1, 5, 99, "TCP::sys1::SvcMgr", "Tester"));
  EXPECT_TRUE(events[2].onLibraryThread);
  EXPECT_EQ(events[5].bytes, Message(3, 5, 100, "NetMgr", "Tester"));

  // On the caller: the reply arrives before EnqueueMessage returns.
  Inbox& caller = Register("Caller");
  // Clears the return code and ticks of the first part, so the replies below carry code 0 and no
  // ticks come before them.
  config = {};
  config.delivery = SCRIPTABLE_ON_CALLER;
  config.silentEvery = 2;
  ScriptableSetAutoReply(&config);
  for (uint32_t id = 1; id <= 4; ++id) {
    ASSERT_EQ(EnqueueMessage(Block(Message(0, 1, id, "Caller", "SvcMgr"))), 1);
    // The expected counts after ids 1 to 4 are 1, 1, 2, 2: ids 1 and 3 are answered, 2 and 4 are
    // not. No wait is needed, as the reply runs inside EnqueueMessage.
    EXPECT_EQ(caller.Events().size(), (id + 1) / 2) << "every second stays unanswered";
  }
  events = caller.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, Message(1, 0, 1, "SvcMgr", "Caller"));
  EXPECT_EQ(events[1].bytes, Message(1, 0, 3, "SvcMgr", "Caller"));
  EXPECT_EQ(events[1].thread, std::this_thread::get_id());
}

TEST_F(LibraryTest, ScriptAnswersRefusesAndLogsEveryMessageByteForByte) {
  Inbox& tool = Register("SvcDownBatch");
  const std::string log = TempPath("log");
  const std::string script = TempPath("script");
  // A zero tick period keeps the ticker off, so the tool's events are replies alone. The
  // backslashes are doubled for C++; the script itself reads "SYS1\0", where \0 stands for a NUL
  // byte.
  WriteFile(script,
            "ticks 0 0\n"
            "log " +
                Quoted(log) +
                "\n"
                "timeout 20000\n"
                "answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 \"SYS1\\0\"\n"
                "answer SvcMgr 0x102 5 after 1 id +1\n"
                "refuse SvcMgr 0x101\n");
  ASSERT_EQ(ScriptableLoadScript(script.c_str()), 1u);

  EXPECT_EQ(GetGlobalTimeout("NetMgr", 15000), 20000u);
  const Bytes query = Message(0, 26, 1, "SvcDownBatch", "NetMgr", {Text("TCP"), Text("sys1")});
  const Bytes stop = Message(0, 0x102, 2, "SvcDownBatch", "TCP::sys1::SvcMgr", {Text("B1")});
  const Bytes start = Message(0, 0x101, 3, "SvcDownBatch", "TCP::sys1::SvcMgr", {Text("")});
  ASSERT_EQ(EnqueueMessage(Block(query)), 1);
  ASSERT_EQ(EnqueueMessage(Block(stop)), 1);
  void* refused = Block(start);
  ASSERT_EQ(EnqueueMessage(refused), 0);
  FreeMessage(refused);
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);

  // The three pieces after 'param' join into one parameter of 8 + 4 + 5 = 17 bytes.
  const Bytes name = {0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 'S', 'Y', 'S', '1', 0};
  const auto events = tool.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, Message(1, 0, 1, "NetMgr", "SvcDownBatch", {name}));
  // 'id +1' is relative to the request: id 2 is answered with 3.
  EXPECT_EQ(events[1].bytes, Message(1, 5, 3, "TCP::sys1::SvcMgr", "SvcDownBatch"));

  // The log shows the time-out the caller passed in, 15000, not the 20000 it got back. The refused
  // message is logged as well; replies are not.
  EXPECT_EQ(ReadFile(log), "timeout NetMgr 15000\nenqueue " + Hex(query) + "\nenqueue " +
                               Hex(stop) + "\nenqueue " + Hex(start) + "\n");
}

TEST_F(LibraryTest, ScriptInjectsMessagesAtRegistrationAndWhenTriggered) {
  const std::string script = TempPath("script");
  WriteFile(script,
            "ticks 0 0\n"
            "inject Tool request 0x55 from Peer id 7 param \"x\"\n"
            "inject Tool authorization 3 from TCP::sys1::SvcMgr id 8 when SvcMgr 0x102\n");
  ASSERT_EQ(ScriptableLoadScript(script.c_str()), 1u);
  // Registered after the script is loaded, because the first injection has no 'when' and goes out
  // on registration.
  Inbox& tool = Register("Tool");
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);
  ASSERT_EQ(tool.Events().size(), 1u);
  // Quoted text gets no NUL of its own, so the parameter is the single byte 'x'.
  EXPECT_EQ(tool.Events()[0].bytes, Message(0, 0x55, 7, "Peer", "Tool", {Bytes{'x'}}));

  // Sends the triggering request twice; the second must not repeat the injection.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(EnqueueMessage(Block(Message(0, 0x102, 1, "Tool", "TCP::sys1::SvcMgr"))), 1);
  }
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);
  const auto events = tool.Events();
  ASSERT_EQ(events.size(), 2u) << "each injection goes out once";
  EXPECT_EQ(events[1].bytes, Message(2, 3, 8, "TCP::sys1::SvcMgr", "Tool"));
}

TEST_F(LibraryTest, ScriptTicksEveryNodeFromTheLibraryThread) {
  const std::string script = TempPath("script");
  WriteFile(script, "ticks 1 10000\n");
  Inbox& a = Register("A");
  Inbox& b = Register("B");
  ASSERT_EQ(ScriptableLoadScript(script.c_str()), 1u);
  for (Inbox* inbox : {&a, &b}) {
    // Waits for events rather than for idleness, since ticks never enter the queue. The ticker
    // keeps running, so there may be more than three. The reported 10000 is independent of the
    // real period of 1 ms.
    const auto events = inbox->WaitFor(3);
    ASSERT_GE(events.size(), 3u);
    for (const auto& event : events) {
      EXPECT_TRUE(event.tick);
      EXPECT_EQ(event.value, 10000u);
      EXPECT_TRUE(event.onLibraryThread);
    }
  }
}

TEST_F(LibraryTest, MalformedScriptIsRejectedWithItsLineOnStandardError) {
  const std::string script = TempPath("script");
  // The first line is valid, so the reported number 2 has to come from counting lines.
  WriteFile(script, "ticks 1 1\nanswer SvcMgr 0x102 five\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ScriptableLoadScript(script.c_str()), 0u);
  EXPECT_EQ(ScriptableLoadScript((script + ".missing").c_str()), 0u);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find(script + ":2: return code 'five' is not a number"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("cannot read script '" + script + ".missing'"), std::string::npos)
      << errors;
}

// A callback that stays inside until released.
struct Blocking {
  // A promise can be set only once, so this callback must be called at most once per object.
  std::promise<void> entered;
  std::shared_future<void> release;
  std::atomic<bool> finished{false};

  static int32_t TALVEN_WINAPI Callback(void* context, void*, uint32_t) {
    auto* self = static_cast<Blocking*>(context);
    self->entered.set_value();
    self->release.wait();
    self->finished = true;
    return 0;
  }
};

TEST_F(LibraryTest, DeleteSvcNodeWaitsForItsCallbackOnAnotherThread) {
  std::promise<void> release;
  Blocking node;
  node.release = release.get_future().share();
  ASSERT_NE(CreateSvcNode("Busy", &node, &Blocking::Callback), 0u);
  ASSERT_EQ(ScriptableDeliverTick("Busy", 1, SCRIPTABLE_ON_LIBRARY_THREAD), 1u);
  // Makes sure the callback is inside before the deletion starts; otherwise the node could be gone
  // before its tick runs.
  node.entered.get_future().wait();

  std::atomic<bool> finishedWhenDeleted{false};
  // Deletion gets its own thread because it blocks until the callback is released, which this
  // thread does below. The flag is copied right after DeleteSvcNode returns, so it tells whether
  // the callback had finished by then.
  std::thread deleter([&] {
    EXPECT_EQ(DeleteSvcNode("Busy"), 1);
    finishedWhenDeleted = node.finished.load();
  });
  // Give a faulty DeleteSvcNode the chance to return early.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  deleter.join();
  EXPECT_TRUE(finishedWhenDeleted);
  EXPECT_EQ(ScriptableNodeRegistered("Busy"), 0u);
}

// A node that deletes itself from its own callback.
int32_t TALVEN_WINAPI DeleteSelf(void*, void*, uint32_t) {
  // Must return without waiting for running callbacks to end, as it would be waiting for itself.
  EXPECT_EQ(DeleteSvcNode("Self"), 1);
  return 0;
}

TEST_F(LibraryTest, CallbackMayDeleteItsOwnNode) {
  ASSERT_NE(CreateSvcNode("Self", nullptr, &DeleteSelf), 0u);
  ASSERT_EQ(ScriptableDeliverTick("Self", 1, SCRIPTABLE_ON_LIBRARY_THREAD), 1u);
  // Going idle shows that the callback returned and that the library thread was not left blocked.
  ASSERT_EQ(ScriptableWaitIdle(kWait), 1u);
  EXPECT_EQ(ScriptableNodeRegistered("Self"), 0u);
}

}  // namespace
