/*
 * Checks building a message block, reading it back and taking the last component of a node name.
 * The expected offsets are worked out by hand from the lengths of the names and parameters, so
 * builder and reader can't agree on a wrong layout unnoticed. The malformed cases start from one
 * good message and change a single field each.
 */
#include "message_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/message_format.h"

namespace scriptable {
namespace {

using messaging::MessageHeader;
using messaging::wire::Read16;
using messaging::wire::Read32;
using messaging::wire::Write16;
using messaging::wire::Write32;

// There is no bounds check: size must not exceed the block.
Bytes CopyOf(const MessagePtr& block, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(block.get());
  return Bytes(bytes, bytes + size);
}

TEST(MessageViewTest, BuildsTheWireLayoutAndReadsItBack) {
  MessageSpec spec;
  spec.type = 1;
  // Sets high and low bits, so a code cut to 16 bits would show.
  spec.code = 0xFFFF0002;
  spec.messageId = 0x01020304;
  spec.source = "SvcDownBatch";               // 12 characters
  spec.destination = "TCP::system1::SvcMgr";  // 20 characters
  spec.params = {Bytes{'B', '1', 0, 1, 2, 3, 4, 5, 6}};
  const MessagePtr block = BuildMessage(spec);
  ASSERT_TRUE(block);
  const Bytes bytes = CopyOf(block, 79);
  EXPECT_EQ(Read32(bytes.data(), MessageHeader::kOffsetTotalSize), 79u);
  EXPECT_EQ(Read16(bytes.data(), MessageHeader::kOffsetHeaderSize), 32u);
  // Each name takes a NUL: 32 + 13 = 45 for the destination, 45 + 21 = 66 for the length table, 66
  // + 4 = 70 for the data and 70 + 9 = 79 in total.
  EXPECT_EQ(Read16(bytes.data(), MessageHeader::kOffsetDestinationOffset), 45u);
  EXPECT_EQ(Read16(bytes.data(), MessageHeader::kOffsetLengthTableOffset), 66u);
  EXPECT_EQ(Read16(bytes.data(), MessageHeader::kOffsetDataOffset), 70u);
  EXPECT_EQ(Read32(bytes.data(), 66), 9u);
  EXPECT_EQ(bytes[70], 'B');

  const auto view = ReadMessage(bytes.data(), bytes.size());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->type, 1);
  EXPECT_EQ(view->code, 0xFFFF0002u);
  EXPECT_EQ(view->messageId, 0x01020304u);
  EXPECT_EQ(view->source, "SvcDownBatch");
  EXPECT_EQ(view->destination, spec.destination);
}

TEST(MessageViewTest, RefusesNamesAndCountsBeyondTheSixteenBitFields) {
  MessageSpec longName;
  // With its NUL the name is 65536 bytes, one more than 16 bits hold; the parameter count below is
  // over by one too.
  longName.source = std::string(65535, 'x');
  EXPECT_FALSE(BuildMessage(longName));

  MessageSpec manyParams;
  manyParams.params.resize(65536);
  EXPECT_FALSE(BuildMessage(manyParams));

  MessageSpec tableTooFar;  // names fit, the length table ends past 65535
  tableTooFar.source = std::string(30000, 'x');
  tableTooFar.destination = std::string(30000, 'y');
  // The table starts at 32 + 30001 + 30001 = 60034, which fits, but 2000 lengths of 4 bytes put
  // the data at 68034.
  tableTooFar.params.resize(2000);
  EXPECT_FALSE(BuildMessage(tableTooFar));
}

// A well-formed request from "A" to "B" with two parameters of 3 and 5 bytes.
Bytes GoodMessage() {
  MessageSpec spec;
  spec.source = "A";
  spec.destination = "B";
  spec.params = {Bytes(3, 1), Bytes(5, 2)};
  const MessagePtr block = BuildMessage(spec);
  // Names at 32 and 34, lengths at 36 and 40, data at 44, end at 52; the cases below rely on these
  // offsets.
  return CopyOf(block, 32 + 2 + 2 + 8 + 8);
}

TEST(MessageViewTest, RejectsEveryMalformedMessage) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
  };
  // Some values miss by one: lengths 3 + 6 from 44 end at 53. The huge length plus 5 would wrap to
  // 4 in 32 bits and seem to fit, so the sum needs a wider type.
  const Case cases[] = {
      {"totalSize below 32", [](Bytes& m) { Write32(m.data(), 0, 31); }},
      {"totalSize past the block", [](Bytes& m) { Write32(m.data(), 0, 53); }},
      {"source offset past the end",
       [](Bytes& m) { Write16(m.data(), MessageHeader::kOffsetSourceOffset, 52); }},
      {"destination length past the end",
       [](Bytes& m) { Write16(m.data(), MessageHeader::kOffsetDestinationLength, 40); }},
      {"zero-length name",
       [](Bytes& m) { Write16(m.data(), MessageHeader::kOffsetSourceLength, 0); }},
      {"name without NUL", [](Bytes& m) { m[33] = 'x'; }},
      {"count too large", [](Bytes& m) { Write16(m.data(), MessageHeader::kOffsetParamCount, 5); }},
      {"parameter lengths past the end", [](Bytes& m) { Write32(m.data(), 40, 6); }},
      {"huge parameter length", [](Bytes& m) { Write32(m.data(), 36, 0xFFFFFFFF); }},
      {"data offset past the end",
       [](Bytes& m) { Write16(m.data(), MessageHeader::kOffsetDataOffset, 50); }},
  };
  // Shows that the unspoiled message is accepted, so each rejection below is due to its change.
  ASSERT_TRUE(ReadMessage(GoodMessage().data(), 52));
  for (const auto& c : cases) {
    Bytes message = GoodMessage();
    c.spoil(message);
    EXPECT_FALSE(ReadMessage(message.data(), message.size())) << c.name;
  }
  const Bytes good = GoodMessage();
  EXPECT_FALSE(ReadMessage(good.data(), 31)) << "block shorter than a header";
  EXPECT_FALSE(ReadMessage(good.data(), 51)) << "block shorter than totalSize";
  EXPECT_FALSE(ReadMessage(nullptr, 52));
}

TEST(MessageViewTest, LastComponentNamesTheNode) {
  EXPECT_EQ(LastComponent("TCP::sys1::SvcMgr"), "SvcMgr");
  EXPECT_EQ(LastComponent("NetMgr"), "NetMgr");
  // A single colon does not separate components.
  EXPECT_EQ(LastComponent("A:B::C"), "C");
  EXPECT_EQ(LastComponent("TCP::"), "");
}

}  // namespace
}  // namespace scriptable
