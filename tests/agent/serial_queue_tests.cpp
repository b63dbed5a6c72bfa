// The queue that runs one base's commands: jobs posted from many threads at
// once all run, one at a time, each poster's in its order; a full queue
// refuses and a closed one takes nothing but finishes what it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "serial_queue.h"

namespace {

using agent::SerialQueue;

TEST(SerialQueue, JobsFromManyThreadsRunOneAtATimeEachInItsOrder) {
  constexpr int kThreads = 8;
  constexpr int kJobs = 2000;
  std::vector<std::vector<int>> ran(kThreads);  // written by the queue's thread only
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    SerialQueue queue;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kJobs; ++i) {
          queue.Post([&, t, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            ran[t].push_back(i);
            running.fetch_sub(1);
          });
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
  }  // finishes what is queued
  std::vector<int> expected(kJobs);
  std::iota(expected.begin(), expected.end(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ran[t], expected) << "poster " << t;
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, AFullQueueRefusesAndAClosedOneFinishesWhatItHolds) {
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<int> ran{0};
  {
    SerialQueue queue;
    ASSERT_TRUE(queue.Post([&, gate = release.get_future().share()] {
      started.set_value();
      gate.wait();
    }));
    started.get_future().wait();  // the worker holds this one: nothing else runs
    const auto count = [&] { ++ran; };
    EXPECT_EQ(queue.PostWithin(2, count), SerialQueue::Posted::Queued);
    EXPECT_EQ(queue.PostWithin(2, count), SerialQueue::Posted::Queued);
    EXPECT_EQ(queue.PostWithin(2, count), SerialQueue::Posted::Full);
    queue.Close();
    EXPECT_FALSE(queue.Post(count));
    EXPECT_EQ(queue.PostWithin(10, count), SerialQueue::Posted::Closed);
    release.set_value();
  }
  EXPECT_EQ(ran, 2);
}

}  // namespace
