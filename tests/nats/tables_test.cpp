// The library's bookkeeping on its own: node removal waiting for running
// callbacks, the bounded tables of requests in flight, and the library
// thread's ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fair_queue.h"
#include "node_registry.h"
#include "request_tables.h"
#include "ticker.h"

namespace wtlipc_nats {
namespace {

using namespace std::chrono_literals;

struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<bool> done{false};
};

int32_t BlockingCallback(void* context, void*, uint32_t) {
  auto* gate = static_cast<Gate*>(context);
  gate->entered.set_value();
  gate->released.wait();
  gate->done = true;
  return 0;
}

TEST(NodeRegistryTest, RemovalWaitsForACallbackOnAnotherThread) {
  NodeRegistry registry;
  Gate gate;
  const uint32_t id = registry.Add("Node", &gate, &BlockingCallback);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(registry.Add("Node", nullptr, &BlockingCallback), 0u);  // one name, one node
  std::thread caller([&] { registry.Call(id, nullptr, 0); });
  gate.entered.get_future().wait();
  ASSERT_EQ(registry.Detach("Node"), id);
  EXPECT_FALSE(registry.Call(id, nullptr, 0));  // no new calls once detached
  auto removal = std::async(std::launch::async, [&] { registry.WaitAndForget(id); });
  EXPECT_EQ(removal.wait_for(50ms), std::future_status::timeout);
  gate.release.set_value();
  removal.wait();
  EXPECT_TRUE(gate.done);
  caller.join();
  EXPECT_NE(registry.Add("Node", nullptr, &BlockingCallback), 0u);  // the name is free again
}

struct SelfRemoval {
  NodeRegistry* registry;
  bool removed = false;
};

int32_t RemovingCallback(void* context, void*, uint32_t) {
  auto* self = static_cast<SelfRemoval*>(context);
  if (auto id = self->registry->Detach("Self")) {
    self->registry->WaitAndForget(*id);
    self->removed = true;
  }
  return 0;
}

TEST(NodeRegistryTest, CallbackMayRemoveItsOwnNode) {
  NodeRegistry registry;
  SelfRemoval self{&registry};
  const uint32_t id = registry.Add("Self", &self, &RemovingCallback);
  auto call = std::async(std::launch::async, [&] { return registry.Call(id, nullptr, 0); });
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);  // no deadlock
  EXPECT_TRUE(call.get());
  EXPECT_TRUE(self.removed);
  EXPECT_FALSE(registry.IdOf("Self").has_value());
}

// Two senders with the same node name and message id: each request gets an
// id of its own here, and each reply, whatever the order, its own way back.
TEST(RequestTablesTest, ReplyRoutesAreKeptUnderIdsOfTheirOwnGoOnceAndExpire) {
  ReplyRoutes routes;
  const auto now = Clock::now();
  const SenderDeadline deadline{1234, 1000};
  const uint32_t a = routes.Add({"SvcDownBatch", 7, "inbox.a.1", now + 1h, deadline, {}});
  const uint32_t b = routes.Add({"SvcDownBatch", 7, "inbox.b.1", now + 1h, {}, {}});
  const uint32_t c = routes.Add({"SvcUpBatch", 7, "inbox.c.1", now + 1s, {}, {}});
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(routes.Find(a)->deadline, deadline);  // the sender's, while the route is held
  EXPECT_FALSE(routes.Find(b)->deadline.has_value());
  // A reply naming another requester leaves the route for the real one.
  EXPECT_FALSE(routes.Take(b, "SvcUpBatch").has_value());
  const std::optional<ReplyRoute> second = routes.Take(b, "SvcDownBatch");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->subject, "inbox.b.1");
  EXPECT_EQ(second->messageId, 7u);
  EXPECT_EQ(routes.Take(a, "SvcDownBatch")->subject, "inbox.a.1");
  EXPECT_FALSE(routes.Take(a, "SvcDownBatch").has_value());
  EXPECT_FALSE(routes.Find(a).has_value());
  routes.Expire(now + 2s);
  EXPECT_FALSE(routes.Take(c, "SvcUpBatch").has_value());
  EXPECT_EQ(routes.Size(), 0u);
}

TEST(RequestTablesTest, TablesStayBounded) {
  ReplyRoutes routes;
  SentRequests sent;
  const auto later = Clock::now() + 1h;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kMaxTrackedRequests + 10; ++i) {
    ids.push_back(routes.Add({"Node", i, "inbox", later, {}, {}}));
    sent.Add(SentRequest{0, "Node", "Peer", i, 0, "subject", later, {}, {}, {}, false});
  }
  EXPECT_EQ(routes.Size(), kMaxTrackedRequests);
  EXPECT_EQ(sent.Size(), kMaxTrackedRequests);
  EXPECT_FALSE(routes.Take(ids.front(), "Node").has_value());  // the oldest went first
  EXPECT_EQ(routes.Take(ids.back(), "Node")->messageId, kMaxTrackedRequests + 9);
  routes.Expire(later);
  sent.Expire(later);
  EXPECT_EQ(routes.Size(), 0u);
  EXPECT_EQ(sent.Size(), 0u);
}

TEST(TickerTest, TicksGoOnWhileWorkKeepsComing) {
  Ticker ticker;
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
  ticker.Start([&](uint32_t) { ++ticks; });
  // Work that posts more work: the queue is never empty for long, as under a
  // flood of fast failures. Time-outs and expiry must still come.
  std::function<void()> again = [&] {
    if (!stop) ticker.Post(again);
  };
  for (int i = 0; i < 4; ++i) ticker.Post(again);
  for (int i = 0; i < 300 && ticks < 3; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  ticker.Stop();
  EXPECT_GE(ticks.load(), 3);
}

// The library starts again after a shutdown: its thread takes work only
// while it runs, and runs again once restarted.
TEST(TickerTest, TakesWorkOnlyWhileRunningAndStartsAgainAfterAStop) {
  Ticker ticker;
  std::atomic<int> ran{0};
  const auto runs = [&ran] { return [&ran] { ++ran; }; };
  EXPECT_FALSE(ticker.Post(runs()));
  for (int round = 1; round <= 2; ++round) {
    ticker.Start([](uint32_t) {});
    ASSERT_TRUE(ticker.Post(runs())) << "round " << round;
    for (int i = 0; i < 300 && ran < round; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), round);
    ticker.Stop();
    EXPECT_FALSE(ticker.Post(runs())) << "round " << round;
  }
  EXPECT_EQ(ran.load(), 2);
}

TEST(RequestTablesTest, RequestsSentToARefusedSubjectAreTakenTogether) {
  SentRequests sent;
  const auto later = Clock::now() + 1h;
  const uint64_t first =
      sent.Add(SentRequest{1, "A", "TCP::x::SvcMgr", 1, 0, "s.x", later, {}, {}, {}, false});
  sent.Add(SentRequest{1, "A", "NetMgr", 2, 0, "s.n", later, {}, {}, {}, false});
  sent.Add(SentRequest{1, "A", "TCP::x::SvcMgr", 3, 0, "s.x", later, {}, {}, {}, false});
  const std::vector<SentRequest> refused = sent.TakeSentTo("s.x");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].messageId, 1u);
  EXPECT_EQ(refused[1].messageId, 3u);
  EXPECT_FALSE(sent.Take(first).has_value());
  EXPECT_EQ(sent.Size(), 1u);
}

wtlipc_nats::NatsMessage Message(const std::string& data) {
  natsMsg* message = nullptr;
  EXPECT_EQ(natsMsg_Create(&message, "s", "r", data.data(), static_cast<int>(data.size())),
            NATS_OK);
  return wtlipc_nats::NatsMessage(message);
}

std::string Take(FairQueue& queue) {
  const wtlipc_nats::NatsMessage message = queue.Pop();
  return std::string(natsMsg_GetData(message.get()),
                     static_cast<size_t>(natsMsg_GetDataLength(message.get())));
}

using Lane = FairQueue::Lane;
const FairQueue::Sender kFlooder{Lane::Open, "flooder"};

FairQueue::Bounds CountBounds(size_t messages, size_t perSender) {
  return {messages, SIZE_MAX, perSender, SIZE_MAX, 0, 0};
}

TEST(FairQueueTest, SendersTakeTurnsAndAFloodIsWhatIsDropped) {
  ASSERT_EQ(nats_Open(-1), NATS_OK);  // messages are the client's
  FairQueue queue(CountBounds(6, 3));
  for (const char* data : {"f1", "f2", "f3", "f4"}) queue.Push(kFlooder, 2, Message(data));
  EXPECT_EQ(queue.Dropped(), 1u);  // its share is 3
  queue.Push({Lane::Open, "operator"}, 2, Message("o1"));
  queue.Push({Lane::Open, "other"}, 2, Message("x1"));
  queue.Push({Lane::Open, "other"}, 2, Message("x2"));
  EXPECT_FALSE(queue.Push({Lane::Open, "late"}, 2, Message("l1")));  // 6 in all
  // One from each sender in turn: the operator's request comes second, not
  // after the whole flood.
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) order.push_back(Take(queue));
  EXPECT_EQ(order, (std::vector<std::string>{"f1", "o1", "x1", "f2", "x2", "f3"}));
  EXPECT_EQ(queue.Dropped(), 2u);
  // Closing frees what is left (LeakSanitizer would tell) and wakes a taker.
  queue.Push(kFlooder, 2, Message("f5"));
  queue.Close();
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_FALSE(queue.Push(kFlooder, 2, Message("f6")));
  FairQueue idle(CountBounds(2, 2));
  std::thread waiter([&] { EXPECT_EQ(idle.Pop(), nullptr); });
  std::this_thread::sleep_for(10ms);
  idle.Close();
  waiter.join();
  EXPECT_EQ(FairQueue::SenderOf("talven.inbox.abc.17"), "talven.inbox.abc");
  EXPECT_EQ(FairQueue::SenderOf(nullptr), "");
}

// Pushes in order, each (lane, sender, bytes), and whether each was taken,
// in a queue of 6 messages and 100 bytes, 3 and 40 per sender, of which 2
// messages and 30 bytes are kept for signed senders.
TEST(FairQueueTest, BytesAreBoundedAndTheKeptRoomIsForSignedSendersOnly) {
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  const FairQueue::Bounds bounds{6, 100, 3, 40, 2, 30};
  struct Push {
    Lane lane;
    const char* sender;
    size_t bytes;
    bool taken;
  };
  const Lane o = Lane::Open;
  const Lane s = Lane::Signed;
  const struct {
    const char* label;
    std::vector<Push> pushes;
  } cases[] = {
      {"a sender's share in bytes",
       {{o, "a", 30, true}, {o, "a", 20, false}, {o, "a", 10, true}, {o, "b", 20, true}}},
      {"one message of a sender with none waiting may pass its share, not the lane's",
       {{o, "a", 60, true}, {o, "a", 1, false}, {o, "b", 71, false}, {o, "b", 10, true}}},
      {"the open lane leaves the kept bytes to signed senders",
       {{o, "a", 40, true},
        {o, "b", 30, true},
        {o, "c", 1, false},
        {s, "key", 30, true},
        {s, "other-key", 1, false}}},
      {"the open lane leaves the kept messages to signed senders",
       {{o, "a", 1, true},
        {o, "b", 1, true},
        {o, "c", 1, true},
        {o, "d", 1, true},
        {o, "e", 1, false},
        {s, "key", 1, true},
        {s, "key", 1, true},
        {s, "other-key", 1, false}}},
      {"a signed sender is held to its share as well",
       {{s, "key", 1, true},
        {s, "key", 1, true},
        {s, "key", 1, true},
        {s, "key", 1, false},
        {s, "key2", 45, true},
        {s, "key2", 1, false},
        {s, "key3", 20, true}}},
      {"a name in both lanes is two senders",
       {{o, "alice", 40, true}, {s, "alice", 40, true}, {o, "alice", 1, false}}},
  };
  for (const auto& c : cases) {
    FairQueue queue(bounds);
    uint64_t refused = 0;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      const Push& push = c.pushes[i];
      EXPECT_EQ(queue.Push({push.lane, push.sender}, push.bytes, Message("m")), push.taken)
          << c.label << ", push " << i;
      refused += push.taken ? 0 : 1;
    }
    EXPECT_EQ(queue.Dropped(), refused) << c.label;
  }
}

// While both lanes wait they take turns, so that many open senders do not
// push a signed request back; the bytes held come back as messages go.
TEST(FairQueueTest, LanesTakeTurnsAndTheBytesHeldAreTold) {
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  FairQueue queue(CountBounds(10, 10));
  for (const char* sender : {"a", "b", "c"}) queue.Push({Lane::Open, sender}, 100, Message(sender));
  queue.Push({Lane::Signed, "alice"}, 10, Message("k1"));
  queue.Push({Lane::Signed, "alice"}, 10, Message("k2"));
  EXPECT_EQ(queue.TakeBytes().peak, 320u);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) order.push_back(Take(queue));
  EXPECT_EQ(order, (std::vector<std::string>{"k1", "a", "k2"}));
  const FairQueue::Bytes held = queue.TakeBytes();
  EXPECT_EQ(held.peak, 320u);
  EXPECT_EQ(held.now, 200u);
  EXPECT_EQ(queue.TakeBytes().peak, 200u);
}

}  // namespace
}  // namespace wtlipc_nats
