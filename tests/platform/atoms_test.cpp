/*
 * Checks the global atom calls from one thread: adding and finding names, counting references, and
 * the limits on name and buffer length. Each test deletes the references it added, so the table is
 * left as it was found.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

std::string AtomName(uint16_t atom) {
  // Room for the longest name, 255 characters, and its terminator. An unknown atom gives length 0
  // and so an empty string.
  char buffer[256];
  const uint32_t length = platform::GlobalAtomName(atom, buffer, sizeof buffer);
  return std::string(buffer, length);
}

TEST(GlobalAtomTest, RoundTripIgnoresCaseAndCountsReferences) {
  const uint16_t atom = platform::AddGlobalAtom("Talven Round Trip");
  ASSERT_GE(atom, 0xC000);
  EXPECT_EQ(AtomName(atom), "Talven Round Trip");

  // This is the second reference, so two deletes succeed below and the third fails.
  EXPECT_EQ(platform::AddGlobalAtom("TALVEN round TRIP"), atom);
  EXPECT_EQ(AtomName(atom), "Talven Round Trip") << "the first spelling stays";

  EXPECT_TRUE(platform::DeleteGlobalAtom(atom));
  EXPECT_EQ(AtomName(atom), "Talven Round Trip") << "one reference is left";
  EXPECT_TRUE(platform::DeleteGlobalAtom(atom));
  EXPECT_EQ(AtomName(atom), "");
  EXPECT_FALSE(platform::DeleteGlobalAtom(atom));
}

TEST(GlobalAtomTest, NamesHoldUpTo255Characters) {
  const std::string longest(255, 'a');
  const uint16_t atom = platform::AddGlobalAtom(longest.c_str());
  ASSERT_NE(atom, 0);
  EXPECT_EQ(AtomName(atom), longest);
  EXPECT_TRUE(platform::DeleteGlobalAtom(atom));

  // A name that is too long is refused with 0, not cut to 255.
  EXPECT_EQ(platform::AddGlobalAtom(std::string(256, 'b').c_str()), 0);
  EXPECT_EQ(platform::AddGlobalAtom(nullptr), 0);
}

TEST(GlobalAtomTest, NameIsCutToTheBuffer) {
  const uint16_t atom = platform::AddGlobalAtom("Cut Here Please");
  ASSERT_NE(atom, 0);
  // Four bytes hold three characters and the terminator. The old content differs from "Cut", so a
  // call that wrote nothing would show.
  char buffer[4] = "xyz";
  EXPECT_EQ(platform::GlobalAtomName(atom, buffer, sizeof buffer), 3u);
  EXPECT_STREQ(buffer, "Cut");
  EXPECT_EQ(platform::GlobalAtomName(atom, nullptr, 16), 0u);
  EXPECT_TRUE(platform::DeleteGlobalAtom(atom));
}

}  // namespace
