// The one reading of a number from outside: digits only, within bounds.
#include "platform/parse_number.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::ParseNumber;

TEST(ParseNumberTest, TakesDigitsOnlyWithinTheBounds) {
  // In rows that are not valid the value is only a filler and is never compared.
  const struct {
    const char* text;
    bool valid;
    uint32_t value;
  } cases[] = {
      {"0", true, 0},
      {"4222", true, 4222},
      {"00080", true, 80},
      {"65535", true, 65535},
      {"65536", false, 0},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {"0x10", false, 0},
      {"99999999999", false, 0},
  };
  for (const auto& c : cases) {
    // Both bounds are included: "0" and "65535" pass, while "65536" is one too many.
    const auto parsed = ParseNumber<uint32_t>(c.text, 0, 65535);
    ASSERT_EQ(parsed.has_value(), c.valid) << '"' << c.text << '"';
    if (parsed) {
      EXPECT_EQ(*parsed, c.value) << c.text;
    }
  }
  // All digits, but below the lower bound of 1.
  EXPECT_FALSE(ParseNumber<uint32_t>("0", 1, 10));
  // Without bounds the whole range of the type is allowed. One more than the largest 64-bit value
  // must fail, not wrap round to 0.
  EXPECT_EQ(ParseNumber<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseNumber<uint64_t>("18446744073709551616"));
  // A signed type still takes no sign.
  EXPECT_FALSE(ParseNumber<int64_t>("-5"));
}

}  // namespace
