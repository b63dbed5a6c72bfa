/*
 * Checks string loading at two levels: ResString objects, and the platform call that fills a
 * caller's buffer. Most tests build a ResString from an id and compare its text and length with
 * literals, covering known ids, absent ids, escapes and overlong text. Others cover who owns the
 * text, what a move leaves behind and how the buffer call cuts. The last test rewrites the
 * process-wide module variables in the resources namespace, so it has to leave them usable for
 * whatever loads a string afterwards.
 */
#include "resources/res_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace {

using resources::ResString;

// Pairs an id with its full text. The expected length is taken from the text with strlen, so an
// entry cannot contain a zero byte.
struct Expected {
  uint32_t id;
  const char* text;
};

// The programs' string table, as the tools must show it.
constexpr Expected kTable[] = {
    {100, "Could not create service node!!"},
    {101, "Could not send command to %s"},
    {102, "Error"},
    {103, "Communication or security failure stopping %s on %s, rc = %lX"},
    {104, "Could not stop %s on %s, rc = %lX"},
    {105, "Stopped %s on %s"},
    {106, "Success"},
    {200, "\n\nSVCDOWN /N:Network_Type::Network_Address /BASE:ServiceBase [/BATCH] [/?]\n"},
    {201, "      where:\n"},
    {202, "  Network_Type    -  protocol to use to send message to system.\n"},
    {203, "  Network_Address -  protocol specific address of the system to stop the base.\n"},
    {204, "  ServiceBase     -  name of service node base on remote system.\n"},
    {205, "  BATCH           -  runs with no output.\n"},
    {206, "  ?               -  displays help.\n\n"},
    {207, " for examples of Network_Type and Network_Address, use the Edit System\n"},
    {208, " function from the System Group window under the Fleetwatch\n"},
    {209, " service.\n\n"},
    {210, " When running in BATCH mode, the SystemName of the target system will be put\n"},
    {211, " in a file SYSNAME.OUT in the same directory as this program.\n"},
    {300, "Communication or security failure starting %s on %s, rc = %lX\n"},
    {301, "Could not start %s on %s, rc = %lX\n"},
    {302, "Started %s on %s\n"},
    {303, "\n\nSVCUP /N:Network_Type::Network_Address /BASE:ServiceBase [/BATCH] [/?]\n"},
    {304, "  Network_Address -  protocol specific address of the system to start the base.\n"},
};

TEST(StringTable, EveryIdLoadsByteForByte) {
  for (const Expected& entry : kTable) {
    // Adds the id to a failure message, since all entries share the same assertions.
    SCOPED_TRACE(entry.id);
    const ResString text(entry.id);
    ASSERT_NE(text.Text(), nullptr);
    EXPECT_STREQ(text.Text(), entry.text);
    EXPECT_EQ(text.Length(), static_cast<int32_t>(std::strlen(entry.text)));
  }
  // Fixed numbers, independent of strlen and the table: id 201 is 6 spaces, "where:" (6) and one
  // line feed, 13 in all, so the line feed counts as a single character.
  EXPECT_EQ(ResString(100).Length(), 31);
  EXPECT_EQ(ResString(201).Length(), 13);
}

// Most of these ids lie just outside the table's ranges: 99 and 107 around 100 to 106, 212 after
// 211, 305 after 304. An absent id must give a null pointer, not an empty string, so callers have
// to check before using the text.
TEST(StringTable, IdsWithoutTextGiveLengthZeroAndNull) {
  // 0x10064 would alias id 100 if ids were cut to 16 bits.
  for (const uint32_t id : {0u, 99u, 107u, 212u, 305u, 0x10064u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    const ResString text(id);
    EXPECT_EQ(text.Length(), 0);
    EXPECT_EQ(text.Text(), nullptr);
  }
}

// Covers characters that a resource source or a build step could alter: quotation marks, a
// backslash, a real tab, a semicolon and brackets.
TEST(StringTable, EscapesSurviveTheBuild) {
  const ResString text(9001);
  EXPECT_STREQ(text.Text(), "\"quoted\" back\\slash\ttab; semicolon [bracket]");
}

// Repeats 0 to 9, so a lost or shifted character shows up in the comparison. Digits(255) ends in
// 4, because the last index is 254.
std::string Digits(size_t count) {
  std::string digits;
  for (size_t i = 0; i < count; ++i) digits.push_back(static_cast<char>('0' + i % 10));
  return digits;
}

TEST(StringTable, LongTextIsCutTo255Characters) {
  const ResString text(9000);
  ASSERT_EQ(text.Length(), 255);
  EXPECT_EQ(std::string(text.Text()), Digits(255));
}

TEST(StringTable, LoadCutsToTheBufferAndTerminates) {
  struct Case {
    int size;
    const char* expected;
  };
  // The size includes the terminator. Text 100 has 31 characters, so size 32 holds it whole, 31
  // loses the last "!", 6 leaves "Could" and 1 leaves room for the terminator alone.
  for (const Case& c : {Case{1, ""}, Case{6, "Could"}, Case{31, "Could not create service node!"},
                        Case{32, "Could not create service node!!"}}) {
    SCOPED_TRACE(c.size);
    char buffer[40];
    // The filler makes a stray write visible at buffer[c.size], the first byte past the size
    // handed in. The array must stay longer than the largest size, here 40 against 32, for that
    // index to be valid.
    std::memset(buffer, 'x', sizeof buffer);
    const int copied = platform::LoadResourceString(platform::ProgramModule(), 100, buffer, c.size);
    // The result counts the characters copied without the terminator, not the full length of the
    // resource: size 6 returns 5.
    EXPECT_EQ(copied, static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(buffer[c.size], 'x') << "wrote beyond the buffer";
  }
}

TEST(ResString, ObjectsOwnSeparateCopies) {
  // Held by pointer so that it can be destroyed while the second object is still alive.
  auto first = std::make_unique<ResString>(106);
  const ResString second(106);
  ASSERT_NE(first->Text(), nullptr);
  EXPECT_NE(first->Text(), second.Text());
  first.reset();
  // Read after the first object is gone: a buffer shared between the two would no longer be valid
  // here.
  EXPECT_STREQ(second.Text(), "Success");
}

TEST(ResString, MoveLeavesAnEmptyObject) {
  ResString from(102);
  const ResString to(std::move(from));
  EXPECT_STREQ(to.Text(), "Error");
  EXPECT_EQ(to.Length(), 5);
  // The moved-from object is inspected on purpose: it must be empty, not half.
  // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(from.Text(), nullptr);
  EXPECT_EQ(from.Length(), 0);
  // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
}

TEST(ResourceModule, SettledOnTheFirstLoadOnly) {
  // Earlier loads in the same process may already have settled the module, so both variables are
  // cleared to make the next load the first one again.
  resources::resourceModuleResolved = 0;
  resources::resourceModule = nullptr;
  const ResString first(100, platform::ProgramModule());
  EXPECT_EQ(resources::resourceModuleResolved, 1);
  EXPECT_EQ(resources::resourceModule, platform::ProgramModule());

  // A later load reuses what was settled: a stand-in put there stays.
  int standIn = 0;
  // The address of a local serves as a value that no real module has, so a second lookup would be
  // noticed as a change. The text must still load with it in place.
  resources::resourceModule = &standIn;
  const ResString second(100, platform::ProgramModule());
  EXPECT_EQ(resources::resourceModule, &standIn);
  EXPECT_STREQ(second.Text(), first.Text());

  // Puts the real module back before the local goes out of scope. The resolved flag stays 1, so
  // later loads would otherwise reuse a dangling pointer.
  resources::resourceModule = platform::ProgramModule();
}

}  // namespace
