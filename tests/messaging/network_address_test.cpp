// The one reading of "TYPE::ADDRESS" and "TYPE::ADDRESS::NODE" that the
// library, the agent and the lists of system keys share.
#include "messaging/network_address.h"

#include <gtest/gtest.h>

namespace {

using messaging::NormalizedAddressKey;
using messaging::SplitAddressKey;
using messaging::SplitNodeName;

TEST(NetworkAddressTest, SplitsAKeyAtItsFirstPairWithBothPartsThere) {
  const struct {
    const char* text;
    const char* type;  // null: refused
    const char* address;
  } cases[] = {
      {"TCP::sys1", "TCP", "sys1"}, {"TCP::fe80::1", "TCP", "fe80::1"},
      {"TCP:::x", "TCP", ":x"},     {"A:B::C", "A:B", "C"},
      {"TCP::", nullptr, nullptr},  {"::sys1", nullptr, nullptr},
      {"::", nullptr, nullptr},     {"TCP:sys1", nullptr, nullptr},
      {"sys1", nullptr, nullptr},   {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto parts = SplitAddressKey(c.text);
    ASSERT_EQ(parts.has_value(), c.type != nullptr) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->type, c.type) << c.text;
    EXPECT_EQ(parts->address, c.address) << c.text;
  }
}

TEST(NetworkAddressTest, NormalizesAKeyAsWrittenOrLeavesItAlone) {
  const struct {
    const char* key;
    const char* normalized;
  } cases[] = {{"tcp::Web-01", "TCP::web-01"}, {"TCP::[FE80::7]", "TCP::fe80::7"},
               {"x25::AbC", "X25::AbC"},       {"NetMgr", "NetMgr"},
               {"::Host", "::Host"},           {"tcp::", "tcp::"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizedAddressKey(c.key), c.normalized) << c.key;
}

TEST(NetworkAddressTest, SplitsTheNodeAtTheLastPair) {
  const struct {
    const char* name;
    bool qualified;
    const char* address;
    const char* node;
  } cases[] = {{"SvcMgr", false, "", "SvcMgr"},
               {"TCP::sys1::SvcMgr", true, "TCP::sys1", "SvcMgr"},
               {"TCP::fe80::1::SvcMgr", true, "TCP::fe80::1", "SvcMgr"},
               {"::SvcMgr", true, "", "SvcMgr"},
               {"TCP::sys1::", true, "TCP::sys1", ""}};
  for (const auto& c : cases) {
    const messaging::DestinationParts parts = SplitNodeName(c.name);
    EXPECT_EQ(parts.qualified, c.qualified) << c.name;
    EXPECT_EQ(parts.address, c.address) << c.name;
    EXPECT_EQ(parts.node, c.node) << c.name;
  }
}

}  // namespace
