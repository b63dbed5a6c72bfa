// The library's bookkeeping on its own: node removal waiting for running
// callbacks, the bounded tables of requests in flight, and the library
// thread's ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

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

TEST(RequestTablesTest, ReplyRoutesGoOnceInArrivalOrderAndExpire) {
  ReplyRoutes routes;
  const auto now = Clock::now();
  routes.Add("SvcDownBatch", 7, "inbox.a.1", now + 1h);
  routes.Add("SvcDownBatch", 7, "inbox.b.1", now + 1h);  // same names and id, other process
  routes.Add("SvcUpBatch", 7, "inbox.c.1", now + 1s);
  EXPECT_EQ(routes.Take("SvcDownBatch", 7), "inbox.a.1");
  EXPECT_EQ(routes.Take("SvcDownBatch", 7), "inbox.b.1");
  EXPECT_FALSE(routes.Take("SvcDownBatch", 7).has_value());
  routes.Expire(now + 2s);
  EXPECT_FALSE(routes.Take("SvcUpBatch", 7).has_value());
  EXPECT_EQ(routes.Size(), 0u);
}

TEST(RequestTablesTest, TablesStayBounded) {
  ReplyRoutes routes;
  SentRequests sent;
  const auto later = Clock::now() + 1h;
  for (uint32_t i = 0; i < kMaxTrackedRequests + 10; ++i) {
    routes.Add("Node", i, "inbox", later);
    sent.Add(SentRequest{0, "Node", "Peer", i, 0, "subject", later});
  }
  EXPECT_EQ(routes.Size(), kMaxTrackedRequests);
  EXPECT_EQ(sent.Size(), kMaxTrackedRequests);
  EXPECT_FALSE(routes.Take("Node", 0).has_value());  // the oldest went first
  EXPECT_TRUE(routes.Take("Node", kMaxTrackedRequests + 9).has_value());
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

TEST(RequestTablesTest, RequestsSentToARefusedSubjectAreTakenTogether) {
  SentRequests sent;
  const auto later = Clock::now() + 1h;
  const uint64_t first = sent.Add(SentRequest{1, "A", "TCP::x::SvcMgr", 1, 0, "s.x", later});
  sent.Add(SentRequest{1, "A", "NetMgr", 2, 0, "s.n", later});
  sent.Add(SentRequest{1, "A", "TCP::x::SvcMgr", 3, 0, "s.x", later});
  const std::vector<SentRequest> refused = sent.TakeSentTo("s.x");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].messageId, 1u);
  EXPECT_EQ(refused[1].messageId, 3u);
  EXPECT_FALSE(sent.Take(first).has_value());
  EXPECT_EQ(sent.Size(), 1u);
}

}  // namespace
}  // namespace wtlipc_nats
