// The queue that runs one base's commands: jobs posted from many threads at
// once all run, one at a time, each poster's in its order; a full queue
// refuses and a closed one takes nothing but finishes what it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "support/serial_queue.h"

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

// Posters that all push at the same moment while the worker is held: a
// push outside the queue's lock loses or doubles jobs here (or corrupts the
// queue), without any sanitizer to notice it.
TEST(SerialQueue, JobsPostedAtTheSameMomentEachRunExactlyOnce) {
  constexpr int kThreads = 6;
  constexpr int kJobs = 40000;
  std::vector<std::atomic<int>> runs(kThreads * kJobs);
  std::promise<void> release;
  {
    SerialQueue queue;
    ASSERT_TRUE(queue.Post([gate = release.get_future().share()] { gate.wait(); }));
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        // Bounded spin: every poster starts once all are there.
        waiting.fetch_sub(1);
        for (int spin = 0; waiting.load() > 0 && spin < 100000000; ++spin) {
        }
        for (int i = 0; i < kJobs; ++i) {
          queue.Post([&runs, slot = t * kJobs + i] { runs[static_cast<size_t>(slot)]++; });
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
    release.set_value();
  }
  int wrong = 0;
  for (const std::atomic<int>& count : runs) wrong += count.load() != 1 ? 1 : 0;
  EXPECT_EQ(wrong, 0) << "jobs not run exactly once";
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
    EXPECT_FALSE(queue.Finished());  // closed, but jobs wait
    release.set_value();
    for (int wait = 0; wait < 5000 && !queue.Finished(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(queue.Finished());
    EXPECT_EQ(ran, 2);  // finished means every job ran
  }
  EXPECT_EQ(ran, 2);
}

}  // namespace
