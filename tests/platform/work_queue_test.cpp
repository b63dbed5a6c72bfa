// The shared work queue's ends: a close that drains and a stop that leaves
// the rest unrun (and still takes pushes unless closed too), a timed pop
// that tells a quiet queue from an ended one, and an order of its own.
#include "platform/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Queue = platform::WorkQueue<int>;
using Pushed = Queue::Pushed;

std::vector<int> Items(const std::deque<int>& items) { return {items.begin(), items.end()}; }

TEST(WorkQueue, CloseDrainsWhatIsQueuedStopLeavesItUnrun) {
  Queue drained;
  drained.Push(1);
  drained.Push(2);
  drained.Close();
  EXPECT_EQ(drained.Push(3), Pushed::Closed);
  EXPECT_FALSE(drained.Ended());
  EXPECT_EQ(drained.Pop(), 1);
  EXPECT_EQ(drained.Pop(), 2);
  EXPECT_EQ(drained.Pop(), std::nullopt);
  EXPECT_TRUE(drained.Ended());

  Queue stopped;
  stopped.Push(1);
  stopped.Stop();
  EXPECT_TRUE(stopped.Ended());
  EXPECT_EQ(stopped.Pop(), std::nullopt);
  // Not closed: later pushes are kept with the rest, never handed out.
  EXPECT_EQ(stopped.Push(2), Pushed::Queued);
  EXPECT_EQ(stopped.Pop(), std::nullopt);
  EXPECT_EQ(Items(stopped.Clear()), (std::vector<int>{1, 2}));

  // Ended: closed and stopped at once, what is left goes to whoever clears.
  Queue ended;
  ended.Push(1);
  ended.End();
  EXPECT_EQ(ended.Push(2), Pushed::Closed);
  EXPECT_EQ(ended.Pop(), std::nullopt);
  EXPECT_EQ(Items(ended.Clear()), std::vector<int>{1});

  // Reopened, it takes and hands out again.
  stopped.Close();
  EXPECT_EQ(stopped.Push(3), Pushed::Closed);
  stopped.Reopen();
  EXPECT_FALSE(stopped.Ended());
  EXPECT_EQ(stopped.Push(4), Pushed::Queued);
  EXPECT_EQ(stopped.Pop(), 4);
}

TEST(WorkQueue, AStopWakesAWaitingPop) {
  Queue queue;
  std::future<std::optional<int>> waiting =
      std::async(std::launch::async, [&] { return queue.Pop(); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  queue.Stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(WorkQueue, TimedPopTellsAQuietQueueFromAnEndedOne) {
  Queue queue(3);  // three items wait at most
  const auto soon = [] { return std::chrono::steady_clock::now() + 10ms; };
  Queue::Popped quiet = queue.PopUntil(soon());
  EXPECT_TRUE(quiet.items.empty());
  EXPECT_FALSE(quiet.ended);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.Push(i), Pushed::Queued);
  EXPECT_EQ(queue.Push(4), Pushed::Full);
  EXPECT_EQ(queue.Push(4, 2), Pushed::Full);
  EXPECT_EQ(Items(queue.PopUntil(soon(), 1).items), std::vector<int>{1});
  EXPECT_EQ(queue.Push(4), Pushed::Queued);
  queue.Close();
  Queue::Popped rest = queue.PopUntil(soon());
  EXPECT_EQ(Items(rest.items), (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(rest.ended);
  EXPECT_TRUE(queue.PopUntil(soon()).ended);
}

// Highest first, at most two waiting: the order decides what fits and what
// comes next; a refused item is dropped.
class Highest {
 public:
  bool Add(std::shared_ptr<int>& item) {
    if (items_.size() >= 2) return false;
    items_.push_back(std::move(item));
    return true;
  }
  bool Empty() const { return items_.empty(); }
  std::shared_ptr<int> Take() {
    auto top = std::max_element(items_.begin(), items_.end(),
                                [](const auto& a, const auto& b) { return *a < *b; });
    std::shared_ptr<int> item = std::move(*top);
    items_.erase(top);
    return item;
  }
  std::deque<std::shared_ptr<int>> TakeAll() { return std::exchange(items_, {}); }
  size_t Size() const { return items_.size(); }

 private:
  std::deque<std::shared_ptr<int>> items_;
};

TEST(WorkQueue, AnOrderOfItsOwnDecidesWhatFitsAndWhatComesNext) {
  platform::WorkQueue<std::shared_ptr<int>, Highest> queue;
  const auto refused = std::make_shared<int>(0);
  queue.Push(std::make_shared<int>(1));
  queue.Push(std::make_shared<int>(7));
  EXPECT_EQ(queue.Push(refused), decltype(queue)::Pushed::Full);
  EXPECT_EQ(refused.use_count(), 1) << "a refused item is not kept";
  EXPECT_EQ(queue.Inspect([](const Highest& order) { return order.Size(); }), 2u);
  EXPECT_EQ(**queue.Pop(), 7);
  EXPECT_EQ(**queue.Pop(), 1);
}

}  // namespace
