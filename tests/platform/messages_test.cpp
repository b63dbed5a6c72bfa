/*
 * Exercises the per-thread message queue: order of retrieval, posts from another thread, and posts
 * to a thread that is ending its life or has none. Retrieval gives 1 for an ordinary message and 0
 * for quit, and it waits while the queue is empty. The tests therefore retrieve only what has
 * been, or is about to be, posted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"

namespace {

constexpr uint32_t kUserMessage = 0x400;

TEST(ThreadMessageTest, QuitComesAfterTheMessagesAlreadyQueued) {
  const uint32_t self = platform::CurrentThreadId();
  for (uint32_t i = 0; i < 3; ++i) {
    // Every field varies with i, and lParam goes negative to show that its sign survives: i = 2
    // posts id 0x402, wParam 12 and lParam -2.
    ASSERT_TRUE(
        platform::PostThreadMessageTo(self, kUserMessage + i, i + 10, -static_cast<intptr_t>(i)));
  }
  platform::PostQuit(7);

  platform::ThreadMessage message;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(platform::GetThreadMessage(message), 1);
    EXPECT_EQ(message.id, kUserMessage + i);
    EXPECT_EQ(message.wParam, i + 10);
    EXPECT_EQ(message.lParam, -static_cast<intptr_t>(i));
  }
  EXPECT_EQ(platform::GetThreadMessage(message), 0);
  // The quit message carries the exit code given to PostQuit in wParam.
  EXPECT_EQ(message.wParam, 7u);
}

TEST(ThreadMessageTest, MessagePostedFromAnotherThreadArrives) {
  // Read here, since inside the lambda the call would give the poster's own id.
  const uint32_t self = platform::CurrentThreadId();
  std::atomic<bool> posted{false};
  std::thread poster([&] { posted = platform::PostThreadMessageTo(self, 0x4EA, 1, 2); });

  platform::ThreadMessage message;
  ASSERT_EQ(platform::GetThreadMessage(message), 1);
  // Joined before posted is checked, because the message can arrive before the poster has stored
  // the result.
  poster.join();
  EXPECT_TRUE(posted);
  EXPECT_EQ(message.id, 0x4EAu);
  EXPECT_EQ(message.wParam, 1u);
  EXPECT_EQ(message.lParam, 2);
  // The message belongs to no window; both calls only have to return.
  platform::TranslateThreadMessage(message);
  platform::DispatchThreadMessage(message);
}

// A sender records its own id before it waits; a wake-up posted before its
// first retrieval must not be lost.
TEST(ThreadMessageTest, AThreadThatAskedForItsIdCanBePostedTo) {
  const platform::ObjectHandle asked = platform::CreateEventObject(true, false);
  const platform::ObjectHandle posted = platform::CreateEventObject(true, false);
  uint32_t receiverId = 0;
  std::atomic<bool> delivered{false};
  platform::ThreadMessage message;
  int retrieved = -1;
  std::thread receiver([&] {
    receiverId = platform::CurrentThreadId();
    platform::SetEventObject(asked);
    // Holds the receiver back until the post was made, so the message is there before the first
    // retrieval. The two events also order the accesses to receiverId, which is not atomic.
    platform::WaitForObject(posted, platform::kInfinite);
    // After a failed post a retrieval would wait forever, so it is skipped and retrieved stays -1.
    if (delivered) retrieved = platform::GetThreadMessage(message);
  });
  platform::WaitForObject(asked, platform::kInfinite);
  delivered = platform::PostThreadMessageTo(receiverId, kUserMessage + 5, 3, 4);
  platform::SetEventObject(posted);
  receiver.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(retrieved, 1);
  EXPECT_EQ(message.id, kUserMessage + 5);
  platform::CloseObject(asked);
  platform::CloseObject(posted);
}

TEST(ThreadMessageTest, PostToAThreadThatEndedOrNeverWasFails) {
  uint32_t ended = 0;
  // The join makes sure the thread has ended before its id is used.
  std::thread([&] { ended = platform::CurrentThreadId(); }).join();
  ASSERT_NE(ended, 0u);
  EXPECT_FALSE(platform::PostThreadMessageTo(ended, kUserMessage, 0, 0));
  EXPECT_FALSE(platform::PostThreadMessageTo(0, kUserMessage, 0, 0));
}

}  // namespace
