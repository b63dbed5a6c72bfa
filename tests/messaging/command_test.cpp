/*
 * Exercises Command by itself, without building any message: how its parameter lists grow, who
 * owns a buffer, what copying and the two resets carry over, how names are kept and split, and how
 * message ids are drawn. Parameters enter either as copies or as malloc'd blocks whose ownership
 * passes to the command. A block that is taken out again or refused belongs to the test, which
 * frees it. Ids come from a counter that outlives the single command and that one test sets
 * outright, so other tests must not count on particular values.
 */
#include "messaging/command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace messaging {
namespace {

// The block comes from malloc because the command takes it over and a taken block is released with
// std::free. It includes the terminator, so "abc" occupies 4 bytes.
void* HeapText(const char* text) {
  const size_t size = std::strlen(text) + 1;
  void* buffer = std::malloc(size);
  std::memcpy(buffer, text, size);
  return buffer;
}

// Uses the stored size, not a terminator, so parameters without a NUL or with one inside come back
// whole.
std::string ParamText(const Command& command, uint32_t index) {
  return std::string(static_cast<const char*>(command.RequestParam(index)),
                     command.RequestParamSize(index));
}

TEST(CommandTest, ConstructsWithDefaults) {
  const Command command(0x102);
  EXPECT_EQ(command.Code(), 0x102u);
  EXPECT_EQ(command.ReturnCode(), 0u);
  EXPECT_EQ(command.Timeout(), kDefaultTimeout);
  EXPECT_EQ(command.Flags(), 0u);
  EXPECT_EQ(command.Source(), nullptr);
  EXPECT_EQ(command.Destination(), nullptr);
  EXPECT_EQ(command.RequestCapacity(), 16u);
  EXPECT_EQ(command.ReplyCapacity(), 16u);
}

TEST(CommandTest, ListsGrowAtTheSixteenthAndThirtySecondEntryAndKeepTheirContents) {
  Command command(1);
  struct Step {
    uint32_t count;
    uint32_t capacity;
  };
  // A list grows by 16 as soon as the count reaches the capacity, not when the next entry arrives,
  // so a free slot remains: 15 entries keep 16, the 16th makes it 32, and the 32nd makes it 48.
  const Step steps[] = {{1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}, {40, 48}};
  uint32_t added = 0;
  for (const Step& step : steps) {
    for (; added < step.count; ++added) {
      // Two bytes are copied whatever the number: "7" goes in with its terminator, "12" without.
      // The comparison below builds its expected text the same way.
      ASSERT_TRUE(command.AddRequestParamCopy(std::to_string(added).c_str(), 2));
      ASSERT_TRUE(command.AddReplyParam(HeapText("r"), 1));
    }
    EXPECT_EQ(command.RequestCapacity(), step.capacity) << "count " << step.count;
    EXPECT_EQ(command.ReplyCapacity(), step.capacity) << "count " << step.count;
  }
  for (uint32_t i = 0; i < added; ++i) {
    EXPECT_EQ(ParamText(command, i), std::string(std::to_string(i).c_str(), 2));
  }
}

TEST(CommandTest, ListRefusesAnEntryPast65535AndLeavesTheBufferWithTheCaller) {
  Command command(1);
  for (uint32_t i = 0; i < kMaxParams; ++i) ASSERT_TRUE(command.AddReplyParamCopy("x", 1));
  EXPECT_FALSE(command.AddReplyParamCopy("y", 1));
  void* buffer = HeapText("mine");
  // A refused add must not take ownership. The test reads and frees the buffer afterwards, so a
  // list that had kept or freed it would cause a double free.
  EXPECT_FALSE(command.AddReplyParam(buffer, 5));
  EXPECT_STREQ(static_cast<const char*>(buffer), "mine");
  std::free(buffer);
  EXPECT_EQ(command.ReplyCount(), kMaxParams);
}

TEST(CommandTest, TakeLeavesACountedEmptySlot) {
  Command command(1);
  void* handed = HeapText("abc");
  command.AddRequestParam(handed, 4);
  command.AddRequestParamCopy("de", 2);

  uint32_t size = 99;
  void* taken = command.TakeRequestParam(0, &size);
  // The very pointer handed in comes back, so taking transfers the block and does not copy it.
  EXPECT_EQ(taken, handed);
  EXPECT_EQ(size, 4u);
  std::free(taken);
  // The emptied slot still counts, so "de" keeps index 1 and the positions of later parameters do
  // not shift.
  EXPECT_EQ(command.RequestCount(), 2u);
  EXPECT_EQ(command.RequestParam(0), nullptr);
  EXPECT_EQ(command.RequestParamSize(0), 0u);
  EXPECT_EQ(ParamText(command, 1), "de");

  // The preset 99 shows that the size is written as 0 even when the index lies past the end.
  size = 99;
  EXPECT_EQ(command.TakeRequestParam(2, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(command.TakeReplyParam(0, &size), nullptr);
  EXPECT_EQ(command.RequestParam(2), nullptr);
  EXPECT_EQ(command.ReplyParamSize(0), 0u);
}

TEST(CommandTest, NullBufferIsAnEmptySlot) {
  Command command(1);
  // The claimed size of 100 is dropped along with the null pointer, so no reader is told of bytes
  // that do not exist.
  command.AddRequestParam(nullptr, 100);
  EXPECT_EQ(command.RequestCount(), 1u);
  EXPECT_EQ(command.RequestParamSize(0), 0u);
}

TEST(CommandTest, CopyIsDeep) {
  Command original(7);
  // Seventeen entries push the list past its first growth, so the copy has to reproduce a capacity
  // of 32, not just the initial 16.
  for (int i = 0; i < 17; ++i) original.AddRequestParamCopy(&i, sizeof i);
  uint32_t size = 0;
  // Leaves a hole at index 3, so the copy also has to carry over an empty slot.
  std::free(original.TakeRequestParam(3, &size));
  original.AddReplyParamCopy("reply", 5);
  original.SetSource("SvcDownBatch");
  original.SetDestination("TCP::sys1::SvcMgr");
  original.SetReturnCode(5);
  original.SetTimeout(10000);
  original.SetFlags(Command::ReleaseRequestParams);
  original.AssignMessageId();

  const Command copy(original);
  EXPECT_EQ(copy.Code(), 7u);
  EXPECT_EQ(copy.ReturnCode(), 5u);
  EXPECT_EQ(copy.Timeout(), 10000u);
  EXPECT_EQ(copy.Flags(), Command::ReleaseRequestParams);
  // A copy keeps the id of the original and does not draw a new one.
  EXPECT_EQ(copy.MessageId(), original.MessageId());
  EXPECT_EQ(copy.RequestCount(), 17u);
  EXPECT_EQ(copy.RequestCapacity(), 32u);
  for (uint32_t i = 0; i < 17; ++i) {
    ASSERT_EQ(copy.RequestParamSize(i), original.RequestParamSize(i));
    // Both sides are null here, so the pointers would compare equal and memcmp would be given
    // null.
    if (i == 3) {
      EXPECT_EQ(copy.RequestParam(i), nullptr);
      continue;
    }
    EXPECT_NE(copy.RequestParam(i), original.RequestParam(i));
    EXPECT_EQ(std::memcmp(copy.RequestParam(i), original.RequestParam(i), sizeof(int)), 0);
  }
  ASSERT_EQ(copy.ReplyCount(), 1u);
  EXPECT_NE(copy.ReplyParam(0), original.ReplyParam(0));
  EXPECT_NE(copy.Source(), original.Source());
  EXPECT_STREQ(copy.Source(), "SvcDownBatch");
  EXPECT_STREQ(copy.Destination(), "TCP::sys1::SvcMgr");
}

class CommandResetTest : public ::testing::Test {
 protected:
  CommandResetTest() : command_(0x101) {
    // Twenty entries raise each list to a capacity of 32, so a reset that only cleared the count
    // would fail the check for 16.
    for (int i = 0; i < 20; ++i) command_.AddRequestParamCopy("q", 1);
    for (int i = 0; i < 20; ++i) command_.AddReplyParamCopy("r", 1);
    command_.SetSource("A");
    command_.SetDestination("B");
    command_.SetReturnCode(9);
    command_.SetTimeout(10000);
    command_.SetFlags(Command::ReleaseRequestParams);
    command_.AssignMessageId();
    id_ = command_.MessageId();
  }
  void ExpectNamesAndIdKept() const {
    EXPECT_STREQ(command_.Source(), "A");
    EXPECT_STREQ(command_.Destination(), "B");
    EXPECT_EQ(command_.MessageId(), id_);
  }
  Command command_;
  uint32_t id_ = 0;
};

// Code, timeout and flags go with the request side, while the return code goes with the reply
// side. Names and message id belong to neither and survive both resets.
TEST_F(CommandResetTest, ResetRequestEmptiesTheRequestSideOnly) {
  command_.ResetRequest();
  EXPECT_EQ(command_.Code(), 0u);
  EXPECT_EQ(command_.RequestCount(), 0u);
  EXPECT_EQ(command_.RequestCapacity(), 16u);
  EXPECT_EQ(command_.Timeout(), kDefaultTimeout);
  EXPECT_EQ(command_.Flags(), 0u);
  EXPECT_EQ(command_.ReturnCode(), 9u);
  EXPECT_EQ(command_.ReplyCount(), 20u);
  ExpectNamesAndIdKept();
}

TEST_F(CommandResetTest, ResetReplyEmptiesTheReplySideOnly) {
  command_.ResetReply();
  EXPECT_EQ(command_.ReturnCode(), 0u);
  EXPECT_EQ(command_.ReplyCount(), 0u);
  EXPECT_EQ(command_.ReplyCapacity(), 16u);
  EXPECT_EQ(command_.Code(), 0x101u);
  EXPECT_EQ(command_.RequestCount(), 20u);
  EXPECT_EQ(command_.Timeout(), 10000u);
  ExpectNamesAndIdKept();
}

TEST(CommandNamesTest, NamesArePrivateCopiesAndNullClears) {
  Command command(1);
  char name[] = "NetMgr";
  command.SetDestination(name);
  // Changing the caller's array after the call shows that the command kept its own copy.
  name[0] = 'X';
  EXPECT_STREQ(command.Destination(), "NetMgr");
  command.SetDestination(nullptr);
  EXPECT_EQ(command.Destination(), nullptr);
  EXPECT_EQ(command.SplitDestination(), nullptr);
}

TEST(CommandNamesTest, SplitCutsAtEveryDoubleColon) {
  struct Case {
    const char* name;
    std::string_view expected;  // the whole copy, terminator included
  };
  // The first colon of a pair becomes NUL and the second stays in front of the next part. The scan
  // moves on by one character, so in "x:::y" the first two colons are both cut and the third,
  // followed by "y", remains. A single colon is left alone.
  const Case cases[] = {
      {"TCP::sys1::SvcMgr", std::string_view("TCP\0:sys1\0:SvcMgr", 18)},
      {"NetMgr", std::string_view("NetMgr", 7)},
      {"a:b", std::string_view("a:b", 4)},
      {"x:::y", std::string_view("x\0\0:y", 6)},
      {"", std::string_view("", 1)},
  };
  for (const Case& c : cases) {
    Command command(1);
    command.SetSource(c.name);
    command.SetDestination(c.name);
    const auto source = command.SplitSource();
    const auto destination = command.SplitDestination();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(std::string_view(source.get(), c.expected.size()), c.expected) << c.name;
    EXPECT_EQ(std::string_view(destination.get(), c.expected.size()), c.expected) << c.name;
    EXPECT_STREQ(command.Source(), c.name);  // the name itself stays whole
  }
}

TEST(CommandIdTest, AssignTakesTheCounterAndWrapsAt32Bits) {
  Command command(1);
  // Three draws from here cross the 32-bit end: 0xFFFFFFFE, 0xFFFFFFFF, then 0, which is a valid
  // id and not skipped. Each draw takes the current value and then advances the counter, leaving
  // 1.
  NextMessageId() = 0xFFFFFFFEu;
  command.AssignMessageId();
  EXPECT_EQ(command.MessageId(), 0xFFFFFFFEu);
  command.AssignMessageId();
  EXPECT_EQ(command.MessageId(), 0xFFFFFFFFu);
  command.AssignMessageId();
  EXPECT_EQ(command.MessageId(), 0u);
  EXPECT_EQ(NextMessageId().load(), 1u);
}

}  // namespace
}  // namespace messaging
