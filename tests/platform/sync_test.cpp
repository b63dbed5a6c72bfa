/*
 * Checks the platform's mutex and event objects through the results of their waits, often from a
 * second thread, because a mutex treats its owner differently from other threads. MutexTest gives
 * its tests a fresh, unowned mutex and a probe that tries it from elsewhere. The tests that need a
 * thread to be blocked or to die as owner use events and joins to fix the order of steps. The
 * event tests set manual reset against auto reset, and the last test covers handles that are null,
 * closed or of the wrong kind.
 */
#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

#include "platform/platform.h"

namespace {

using platform::kInfinite;
using platform::WaitResult;

// Runs the function on a thread of its own and returns its result once the
// thread has ended.
template <typename Function>
auto OnOtherThread(Function function) {
  // The result type must have a default value, since the thread assigns to it later. The join
  // comes before the return, so the write is finished when the value is read.
  std::invoke_result_t<Function> result{};
  std::thread([&] { result = function(); }).join();
  return result;
}

class MutexTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(mutex_, nullptr); }
  void TearDown() override { EXPECT_TRUE(platform::CloseObject(mutex_)); }

  // Tries the mutex without blocking from a thread that does not own it; the test's own thread
  // could not tell, as an owner's wait succeeds again. A successful probe releases at once,
  // because its thread is about to end and would otherwise leave the mutex abandoned.
  WaitResult WaitElsewhere() {
    return OnOtherThread([this] {
      const WaitResult result = platform::WaitForObject(mutex_, 0);
      if (result == WaitResult::Signalled) platform::ReleaseMutexObject(mutex_);
      return result;
    });
  }

  platform::ObjectHandle mutex_ = platform::CreateMutexObject(false);
};

TEST_F(MutexTest, OwnerWaitsAgainAndReleasesOnceForEveryWait) {
  ASSERT_EQ(platform::WaitForObject(mutex_, kInfinite), WaitResult::Signalled);
  // The owner's second wait passes even with a time-out of 0 and raises the count of owed releases
  // to 2. The first release below brings it to 1, so others still time out; the second frees the
  // mutex.
  ASSERT_EQ(platform::WaitForObject(mutex_, 0), WaitResult::Signalled);

  EXPECT_FALSE(OnOtherThread([this] { return platform::ReleaseMutexObject(mutex_); }));
  EXPECT_EQ(WaitElsewhere(), WaitResult::Timeout) << "a foreign release changed nothing";

  EXPECT_TRUE(platform::ReleaseMutexObject(mutex_));
  EXPECT_EQ(WaitElsewhere(), WaitResult::Timeout) << "one release is still owed";
  EXPECT_TRUE(platform::ReleaseMutexObject(mutex_));
  EXPECT_FALSE(platform::ReleaseMutexObject(mutex_)) << "no longer the owner";
  EXPECT_EQ(WaitElsewhere(), WaitResult::Signalled);
}

TEST_F(MutexTest, CreatedOwnedBelongsToTheCreator) {
  const platform::ObjectHandle owned = platform::CreateMutexObject(true);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(OnOtherThread([owned] { return platform::WaitForObject(owned, 0); }),
            WaitResult::Timeout);
  EXPECT_TRUE(platform::ReleaseMutexObject(owned));
  // Wait and release run in the same thread, since a release from the test's thread would be
  // refused.
  EXPECT_EQ(OnOtherThread([owned] {
              const WaitResult result = platform::WaitForObject(owned, 0);
              platform::ReleaseMutexObject(owned);
              return result;
            }),
            WaitResult::Signalled);
  EXPECT_TRUE(platform::CloseObject(owned));
}

TEST_F(MutexTest, OwnerThreadEndingLeavesItAbandonedToTheNextWaiter) {
  // This thread ends without releasing, which is what makes the mutex abandoned.
  ASSERT_EQ(OnOtherThread([this] { return platform::WaitForObject(mutex_, kInfinite); }),
            WaitResult::Signalled);

  // Abandoned still grants ownership, so the release below is owed just as after Signalled.
  EXPECT_EQ(platform::WaitForObject(mutex_, kInfinite), WaitResult::Abandoned);
  EXPECT_EQ(WaitElsewhere(), WaitResult::Timeout) << "the waiter owns it now";
  EXPECT_TRUE(platform::ReleaseMutexObject(mutex_));
  EXPECT_EQ(platform::WaitForObject(mutex_, 0), WaitResult::Signalled) << "reported only once";
  EXPECT_TRUE(platform::ReleaseMutexObject(mutex_));
}

TEST_F(MutexTest, BlockedWaiterWakesWhenTheOwnerThreadEnds) {
  const platform::ObjectHandle acquired = platform::CreateEventObject(true, false);
  const platform::ObjectHandle finish = platform::CreateEventObject(true, false);
  std::thread owner([&] {
    platform::WaitForObject(mutex_, kInfinite);
    platform::SetEventObject(acquired);
    platform::WaitForObject(finish, kInfinite);
  });
  // Makes sure the owner thread holds the mutex before the waiter starts; otherwise the waiter
  // could get it first and see Signalled.
  ASSERT_EQ(platform::WaitForObject(acquired, kInfinite), WaitResult::Signalled);

  WaitResult waited = WaitResult::Failed;
  std::thread waiter([&] {
    waited = platform::WaitForObject(mutex_, kInfinite);
    if (waited == WaitResult::Abandoned) platform::ReleaseMutexObject(mutex_);
  });
  // The waiter may or may not be blocked by now. Both orders end in Abandoned, because the owner
  // never releases.
  platform::SetEventObject(finish);
  owner.join();
  waiter.join();
  EXPECT_EQ(waited, WaitResult::Abandoned);
  platform::CloseObject(acquired);
  platform::CloseObject(finish);
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  const platform::ObjectHandle event = platform::CreateEventObject(true, false);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(platform::WaitForObject(event, 20), WaitResult::Timeout);

  EXPECT_TRUE(platform::SetEventObject(event));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::WaitForObject(event, 0), WaitResult::Signalled);
  EXPECT_EQ(OnOtherThread([event] { return platform::WaitForObject(event, 0); }),
            WaitResult::Signalled);

  EXPECT_TRUE(platform::ResetEventObject(event));
  EXPECT_EQ(platform::WaitForObject(event, 0), WaitResult::Timeout);
  EXPECT_TRUE(platform::CloseObject(event));
}

TEST(EventTest, SetReleasesEveryBlockedWaiter) {
  const platform::ObjectHandle event = platform::CreateEventObject(true, false);
  // Starting from Failed, a slot that no wait has filled cannot pass for a success. Each thread
  // writes to its own slot, so no lock is needed.
  WaitResult results[3] = {WaitResult::Failed, WaitResult::Failed, WaitResult::Failed};
  std::thread waiters[3];
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value: the loop changes it while the threads run.
    waiters[i] = std::thread([&, i] { results[i] = platform::WaitForObject(event, kInfinite); });
  }
  EXPECT_TRUE(platform::SetEventObject(event));
  for (auto& waiter : waiters) waiter.join();
  for (const WaitResult result : results) EXPECT_EQ(result, WaitResult::Signalled);
  platform::CloseObject(event);
}

TEST(EventTest, AutoResetLetsOneWaitPass) {
  // Created signalled and with auto reset: the first wait uses up the signal, so the second times
  // out.
  const platform::ObjectHandle event = platform::CreateEventObject(false, true);
  EXPECT_EQ(platform::WaitForObject(event, 0), WaitResult::Signalled);
  EXPECT_EQ(platform::WaitForObject(event, 0), WaitResult::Timeout);
  platform::CloseObject(event);
}

TEST(KernelObjectTest, NullClosedAndMismatchedHandlesFail) {
  EXPECT_EQ(platform::WaitForObject(nullptr, 0), WaitResult::Failed);
  EXPECT_FALSE(platform::CloseObject(nullptr));

  const platform::ObjectHandle event = platform::CreateEventObject(true, false);
  const platform::ObjectHandle mutex = platform::CreateMutexObject(false);
  // Both handles are open here, so these calls fail because of the kind of object alone.
  EXPECT_FALSE(platform::ReleaseMutexObject(event));
  EXPECT_FALSE(platform::SetEventObject(mutex));
  EXPECT_TRUE(platform::CloseObject(mutex));

  EXPECT_TRUE(platform::CloseObject(event));
  EXPECT_FALSE(platform::CloseObject(event));
  EXPECT_EQ(platform::WaitForObject(event, 0), WaitResult::Failed);
  EXPECT_FALSE(platform::SetEventObject(event));
}

}  // namespace
