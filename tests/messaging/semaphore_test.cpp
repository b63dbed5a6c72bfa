#include <gtest/gtest.h>

#include <thread>

#include "messaging/semaphores.h"

namespace messaging {
namespace {

// Stand-ins for wrappers whose kernel object could not be created.
struct FailedMutex : MutexSemaphore {
  FailedMutex() : MutexSemaphore(AdoptHandle{}, nullptr) {}
};
struct FailedEvent : EventSemaphore {
  FailedEvent() : EventSemaphore(AdoptHandle{}, nullptr) {}
};

template <typename Fn>
auto OnOtherThread(Fn fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

TEST(SemaphoreTest, FailedCreationFailsEveryOperationWithoutBlocking) {
  FailedMutex mutex;
  EXPECT_EQ(mutex.IsValid(), 0);
  EXPECT_EQ(mutex.Wait(), 0);
  EXPECT_EQ(mutex.Wait(10), 0);
  EXPECT_EQ(mutex.Release(), 0);

  FailedEvent event;
  EXPECT_EQ(event.IsValid(), 0);
  EXPECT_EQ(event.Set(), 0);
  EXPECT_EQ(event.Reset(), 0);
  EXPECT_EQ(event.Wait(), 0);
  EXPECT_EQ(event.Wait(10), 0);
}

TEST(SemaphoreTest, MutexIsRecursiveAndFreeOnlyAfterEveryRelease) {
  MutexSemaphore mutex;
  ASSERT_EQ(mutex.IsValid(), 1);
  EXPECT_EQ(mutex.Wait(), 1);
  EXPECT_EQ(mutex.Wait(), 1);
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(0); }), 0);
  EXPECT_EQ(mutex.Release(), 1);
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(0); }), 0);
  EXPECT_EQ(mutex.Release(), 1);
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(0) + mutex.Release(); }), 2);
  EXPECT_EQ(mutex.Release(), 0);  // no longer owned
}

TEST(SemaphoreTest, ReleaseByAnotherThreadFailsAndChangesNothing) {
  MutexSemaphore mutex(1);  // owned by this thread from the start
  EXPECT_EQ(OnOtherThread([&] { return mutex.Release(); }), 0);
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(0); }), 0);
  EXPECT_EQ(mutex.Release(), 1);
}

TEST(SemaphoreTest, EventStaysSetUntilReset) {
  EventSemaphore event;
  ASSERT_EQ(event.IsValid(), 1);
  EXPECT_EQ(event.Wait(0), 0);
  EXPECT_EQ(event.Set(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(event.Wait(), 1);
  EXPECT_EQ(OnOtherThread([&] { return event.Wait(); }), 1);
  EXPECT_EQ(event.Reset(), 1);
  EXPECT_EQ(event.Wait(10), 0);  // runs out
  EXPECT_EQ(EventSemaphore(1).Wait(0), 1);
}

TEST(SemaphoreTest, SetWakesAWaiterOnAnotherThread) {
  EventSemaphore event;
  int woken = -1;
  std::thread waiter([&] { woken = event.Wait(); });
  EXPECT_EQ(event.Set(), 1);
  waiter.join();
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace messaging
