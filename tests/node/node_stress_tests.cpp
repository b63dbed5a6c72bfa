// Several threads send at once while the library replies from its own thread,
// refuses some messages and its ticks expire some requests: every command
// completes exactly once and no message block is left.
#include <memory>
#include <thread>

#include "node_test_support.h"

namespace node_test {
namespace {

// Four threads of 2000 posts make kPosts 8000; the 200 synchronous sends come from one further
// thread.
constexpr int kPostingThreads = 4;
constexpr int kPostsPerThread = 2000;
constexpr int kSyncSends = 200;
constexpr int kPosts = kPostingThreads * kPostsPerThread;

using StressTest = NodeTest;

TEST_F(StressTest, EveryCommandCompletesExactlyOnce) {
  ScriptableAutoReply config{};
  config.returnCode = 0;
  config.delivery = SCRIPTABLE_ON_LIBRARY_THREAD;
  config.silentEvery = 5;  // left to expire
  ScriptableSetAutoReply(&config);
  ScriptableSetRecording(0);
  ScriptableSetTimeoutResult(1, 3000);
  ScriptableSetTicker(1, 1000);
  ScriptableRefuse(SCRIPTABLE_ENQUEUE_MESSAGE, 300);

  // The traces are created outside the node's block because commands hold references to them. They
  // must outlive the threads, the node and every command the node still owns.
  auto postTraces = std::make_unique<CommandTrace[]>(kPosts);
  auto syncTraces = std::make_unique<CommandTrace[]>(kSyncSends);
  {
    TestNode node;
    std::vector<std::thread> threads;
    threads.reserve(kPostingThreads + 1);
    for (int t = 0; t < kPostingThreads; ++t) {
      threads.emplace_back([&node, &postTraces, t] {
        for (int i = 0; i < kPostsPerThread; ++i) {
          // Each thread writes only to its own slice, so no two commands share a trace: thread 2
          // with i = 5 uses index 4005.
          const int index = t * kPostsPerThread + i;
          node.Post(std::make_unique<TracedCommand>(postTraces[index]), i % 2);
        }
      });
    }
    threads.emplace_back([&node, &syncTraces] {
      for (int i = 0; i < kSyncSends; ++i) {
        // This command lives on the thread's stack and is gone after one round, so its outcome is
        // read from the trace later.
        TracedCommand command(syncTraces[i]);
        node.Send(command);
      }
    });
    for (std::thread& thread : threads) thread.join();

    const bool allCompleted = WaitUntil([&postTraces] {
      for (int i = 0; i < kPosts; ++i) {
        if (postTraces[i].completed == 0) return false;
      }
      return true;
    });
    EXPECT_TRUE(allCompleted);
    // The ticks stop only after the wait, because requests left without a reply need them to
    // expire.
    ScriptableSetTicker(0, 0);
    EXPECT_EQ(ScriptableWaitIdle(10000), 1u);
  }
  // The node is gone by now, so commands it owned must be destroyed as well. The wait above only
  // looked for zero; the exact count here also catches a second completion.
  for (int i = 0; i < kPosts; ++i) {
    ASSERT_EQ(postTraces[i].completed, 1) << "post " << i;
    ASSERT_EQ(postTraces[i].destroyed, 1) << "post " << i;
    ASSERT_TRUE(postTraces[i].completedBeforeDestroyed) << "post " << i;
  }
  for (int i = 0; i < kSyncSends; ++i) ASSERT_EQ(syncTraces[i].completed, 1) << "send " << i;
  // Every path was taken: replies, expiry and refusal.
  int outcomes[3] = {};
  for (int i = 0; i < kPosts; ++i) {
    const uint32_t code = postTraces[i].returnCode;
    // Slot 0 counts replies, slot 1 expired requests, and slot 2 any other code, which here means
    // a refused message.
    ++outcomes[code == 0 ? 0 : code == messaging::kReturnTimedOut ? 1 : 2];
  }
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  EXPECT_EQ(outcomes[0] + outcomes[1] + outcomes[2], kPosts);
  EXPECT_GT(outcomes[2], 0);
  ScriptableSetRecording(1);
}

}  // namespace
}  // namespace node_test
