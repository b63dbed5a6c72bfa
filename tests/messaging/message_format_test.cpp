/*
 * Checks the byte layout of messages by building them from Commands and feeding them back through
 * the parsers, the well-formedness check and the acknowledgement builder. A built block holds a
 * 32-byte header, the source and destination names with their terminators, a table of 32-bit
 * parameter lengths, and the parameter data. ParseReply accepts a reply only if its message id
 * matches the command's, so tests either answer a real request or first let the receiver parse one
 * to obtain its id. Inbound damage is tested by altering one sound message, and exact limits by
 * headers written by hand.
 */
#include "messaging/message_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "message_memory.h"
#include "messaging/command.h"

namespace messaging {
namespace {

using testing::Message;
using testing::MessageMemory;
using Bytes = std::vector<uint8_t>;
using H = MessageHeader;

// Trusts the totalSize field for the length, so it may be used only on a block whose header is
// known to be right.
Bytes BytesOf(const void* message) {
  const auto* p = static_cast<const uint8_t*>(message);
  return Bytes(p, p + wire::Read32(message, H::kOffsetTotalSize));
}

std::string Text(const void* data, uint32_t size) {
  return std::string(static_cast<const char*>(data), size);
}

class MessageFormatTest : public ::testing::Test {
 protected:
  // Refuse() makes later builds return null, and Allocations() tells whether a build got as far as
  // asking for memory.
  MessageMemory memory_;
};

TEST_F(MessageFormatTest, EmptyRequestIs34Bytes) {
  Command command(0x55);
  const Message message(command.BuildRequest());
  ASSERT_NE(message, nullptr);
  const H h = H::Read(message.get());
  EXPECT_EQ(h.totalSize, 34u);
  EXPECT_EQ(h.headerSize, 32u);
  EXPECT_EQ(h.type, 0u);
  // A name that was never set is sent as a lone NUL with length 1, not left out. The two take
  // bytes 32 and 33, so the empty table and the empty data both start at 34, the end of the
  // message.
  EXPECT_EQ(h.sourceLength, 1u);
  EXPECT_EQ(h.sourceOffset, 32u);
  EXPECT_EQ(h.destinationLength, 1u);
  EXPECT_EQ(h.destinationOffset, 33u);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.code, 0x55u);
  EXPECT_EQ(h.paramCount, 0u);
  EXPECT_EQ(h.lengthTableOffset, 34u);
  EXPECT_EQ(h.dataOffset, 34u);
  EXPECT_EQ(h.messageId, command.MessageId());
  const Bytes bytes = BytesOf(message.get());
  EXPECT_EQ(bytes[32], 0);
  EXPECT_EQ(bytes[33], 0);
}

TEST_F(MessageFormatTest, RequestWithNamesAndOneParameterIs79Bytes) {
  Command command(0x01020304);
  command.SetSource("SvcDownBatch");               // 12 characters
  command.SetDestination("TCP::system1::SvcMgr");  // 20 characters
  command.AddRequestParamCopy("ninebytes", 9);
  const Message message(command.BuildRequest());
  ASSERT_NE(message, nullptr);
  const Bytes bytes = BytesOf(message.get());
  // The parts follow one another without padding: 32 + 13 puts the destination at 45, + 21 the
  // length table at 66, + 4 the data at 70, and + 9 gives 79. Both name lengths include the
  // terminator.
  ASSERT_EQ(bytes.size(), 79u);
  const H h = H::Read(bytes.data());
  EXPECT_EQ(h.sourceLength, 13u);
  EXPECT_EQ(h.destinationLength, 21u);
  EXPECT_EQ(h.destinationOffset, 45u);
  EXPECT_EQ(h.lengthTableOffset, 66u);
  EXPECT_EQ(h.dataOffset, 70u);
  EXPECT_EQ(h.paramCount, 1u);
  // code sits unaligned at 18, little-endian.
  EXPECT_EQ(bytes[18], 0x04);
  EXPECT_EQ(bytes[21], 0x01);
  EXPECT_EQ(Text(&bytes[32], 13), std::string("SvcDownBatch", 13));
  EXPECT_EQ(Text(&bytes[45], 21), std::string("TCP::system1::SvcMgr", 21));
  EXPECT_EQ(wire::Read32(bytes.data(), 66), 9u);
  EXPECT_EQ(Text(&bytes[70], 9), "ninebytes");
}

TEST_F(MessageFormatTest, EveryRequestBuildUsesUpAFreshId) {
  Command command(1);
  const Message first(command.BuildRequest());
  const Message second(command.BuildRequest());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(H::Read(first.get()).messageId, H::Read(second.get()).messageId);

  memory_.Refuse();
  // Read before the failing build, which still uses up an id: the command carries this value
  // afterwards and the counter stands one higher. The id is assigned whether or not memory can be
  // had, and it is not given back.
  const uint32_t next = NextMessageId();
  EXPECT_EQ(command.BuildRequest(), nullptr);
  EXPECT_EQ(command.MessageId(), next);
  EXPECT_EQ(NextMessageId().load(), next + 1);
}

TEST_F(MessageFormatTest, ReleaseRequestParamsFreesEachBufferButKeepsTheCount) {
  Command command(1);
  command.SetFlags(Command::ReleaseRequestParams);
  command.AddRequestParamCopy("abc", 3);
  command.AddRequestParamCopy("defgh", 5);
  const Message first(command.BuildRequest());
  ASSERT_NE(first, nullptr);
  // The 3 and 5 bytes lie directly behind each other; only the length table tells where one
  // parameter ends.
  EXPECT_EQ(Text(static_cast<const uint8_t*>(first.get()) + H::Read(first.get()).dataOffset, 8),
            "abcdefgh");
  ASSERT_EQ(command.RequestCount(), 2u);
  EXPECT_EQ(command.RequestParam(0), nullptr);
  EXPECT_EQ(command.RequestParamSize(1), 0u);

  // The released slots still count, so a second build sends two parameters of length 0 and no
  // data, which puts dataOffset at the end of the message.
  const Message second(command.BuildRequest());
  ASSERT_NE(second, nullptr);
  const H h = H::Read(second.get());
  EXPECT_EQ(h.paramCount, 2u);
  EXPECT_EQ(wire::Read32(second.get(), h.lengthTableOffset), 0u);
  EXPECT_EQ(wire::Read32(second.get(), h.lengthTableOffset + 4u), 0u);
  EXPECT_EQ(h.totalSize, h.dataOffset);
}

TEST_F(MessageFormatTest, ReleaseRequestParamsKeepsTheBuffersWhenNothingWasBuilt) {
  Command command(1);
  command.SetFlags(Command::ReleaseRequestParams);
  command.AddRequestParamCopy("abc", 3);
  memory_.Refuse();
  EXPECT_EQ(command.BuildRequest(), nullptr);
  // The buffers are given up only once a message holds their contents, so a build that failed for
  // lack of memory can be repeated.
  EXPECT_EQ(Text(command.RequestParam(0), command.RequestParamSize(0)), "abc");
}

TEST_F(MessageFormatTest, TakenParameterIsSentWithLengthZero) {
  Command command(1);
  command.AddRequestParamCopy("abc", 3);
  command.AddRequestParamCopy("de", 2);
  uint32_t size = 0;
  std::free(command.TakeRequestParam(0, &size));
  const Message message(command.BuildRequest());
  ASSERT_NE(message, nullptr);
  const H h = H::Read(message.get());
  // The taken slot is still sent, as length 0, so the receiver finds "de" at the same index as the
  // sender.
  EXPECT_EQ(h.paramCount, 2u);
  EXPECT_EQ(wire::Read32(message.get(), h.lengthTableOffset), 0u);
  EXPECT_EQ(wire::Read32(message.get(), h.lengthTableOffset + 4u), 2u);
  EXPECT_EQ(h.totalSize, h.dataOffset + 2u);
}

TEST_F(MessageFormatTest, RequestAndReplyRoundTripWithTheNamesExchanged) {
  Command sender(0x102);
  sender.SetSource("SvcDownBatch");
  sender.SetDestination("TCP::sys1::SvcMgr");
  // The size of 3 includes a NUL inside the data, which would get lost if any step measured the
  // text by its terminator.
  sender.AddRequestParamCopy("B1\0", 3);
  sender.AddRequestParamCopy("12345", 5);
  const Message request(sender.BuildRequest());
  ASSERT_NE(request, nullptr);

  Command receiver(0);
  ASSERT_TRUE(receiver.ParseRequest(request.get()));
  EXPECT_EQ(receiver.Code(), 0x102u);
  EXPECT_EQ(receiver.MessageId(), sender.MessageId());
  // Parsing exchanges the names: the message's source becomes the receiver's destination, so a
  // reply built from this command is already addressed to the sender.
  EXPECT_STREQ(receiver.Source(), "TCP::sys1::SvcMgr");
  EXPECT_STREQ(receiver.Destination(), "SvcDownBatch");
  ASSERT_EQ(receiver.RequestCount(), 2u);
  EXPECT_EQ(Text(receiver.RequestParam(0), receiver.RequestParamSize(0)), std::string("B1\0", 3));
  EXPECT_EQ(Text(receiver.RequestParam(1), receiver.RequestParamSize(1)), "12345");

  // Replaces the name taken from the request, so that the sender's destination below can only have
  // come from the reply.
  receiver.SetSource("SvcMgr");
  receiver.SetReturnCode(0x1234);
  receiver.AddReplyParamCopy("sys1", 5);
  const Message reply(receiver.BuildReply());
  ASSERT_NE(reply, nullptr);
  EXPECT_TRUE(IsReplyMessage(reply.get()));

  // Accepted because the reply carries the id that the receiver took from the request. The names
  // are exchanged once more, which restores the sender's own source.
  ASSERT_TRUE(sender.ParseReply(reply.get()));
  EXPECT_EQ(sender.ReturnCode(), 0x1234u);
  EXPECT_STREQ(sender.Source(), "SvcDownBatch");
  EXPECT_STREQ(sender.Destination(), "SvcMgr");
  ASSERT_EQ(sender.ReplyCount(), 1u);
  EXPECT_EQ(Text(sender.ReplyParam(0), 5), std::string("sys1", 5));
  EXPECT_EQ(sender.RequestCount(), 2u);  // the request side is untouched
}

// A reply for another command, and a message of the wrong kind, leave the
// side the parse fills empty.
TEST_F(MessageFormatTest, ParseRejectsTheWrongTypeAndAForeignIdAndEmptiesItsSide) {
  Command sender(1);
  const Message request(sender.BuildRequest());
  ASSERT_NE(request, nullptr);

  Command other(0);
  // Gives this command the id of the request, so its reply would suit the sender until the sender
  // draws a new id below.
  other.ParseRequest(request.get());
  other.SetReturnCode(3);
  const Message reply(other.BuildReply());
  ASSERT_NE(reply, nullptr);

  // Leftovers from an earlier exchange, so that the zeros checked after the refusal show the reply
  // side was cleared.
  sender.SetReturnCode(7);
  sender.AddReplyParamCopy("old", 3);
  // The id matches here, so the type is the only reason to refuse.
  EXPECT_FALSE(sender.ParseReply(request.get()));  // type 0
  EXPECT_EQ(sender.ReturnCode(), 0u);
  EXPECT_EQ(sender.ReplyCount(), 0u);

  sender.AssignMessageId();
  EXPECT_FALSE(sender.ParseReply(reply.get()));  // id of the earlier request
  EXPECT_EQ(sender.ReturnCode(), 0u);

  Command receiver(9);
  // The old parameter and the code 9 must both be gone after the refusal; a caller that overlooks
  // the result finds an empty request, not a stale one.
  receiver.AddRequestParamCopy("old", 3);
  EXPECT_FALSE(receiver.ParseRequest(reply.get()));  // type 1
  EXPECT_EQ(receiver.Code(), 0u);
  EXPECT_EQ(receiver.RequestCount(), 0u);
}

TEST_F(MessageFormatTest, AcknowledgementMirrorsTheAuthorizationRequest) {
  SendAuthorizationCommand command(5);
  command.SetSource("SvcDownBatch");
  command.SetDestination("TCP::sys1::SvcMgr");
  command.AddRequestParamCopy("secret", 6);
  const Message request(command.BuildRequest());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(MessageTypeOf(request.get()), 2u);

  const Message ack(BuildAcknowledgement(request.get()));
  ASSERT_NE(ack, nullptr);
  Bytes expected(32, 0);
  // Fields not assigned here keep the defaults of H, and the acknowledgement has to match those
  // too, since the whole block is compared. It is 32 + 18 + 13 = 63 bytes long, with the names in
  // exchanged order and the request's id.
  H h;
  h.totalSize = 32 + 18 + 13;
  h.type = 3;
  h.sourceLength = 18;
  h.sourceOffset = 32;
  h.destinationLength = 13;
  h.destinationOffset = 50;
  h.messageId = command.MessageId();
  h.Write(expected.data());
  for (const char c : std::string("TCP::sys1::SvcMgr", 18)) expected.push_back(uint8_t(c));
  for (const char c : std::string("SvcDownBatch", 13)) expected.push_back(uint8_t(c));
  EXPECT_EQ(BytesOf(ack.get()), expected);

  // The 77 must give way to 0, so a return code from an earlier exchange cannot pass for the
  // result of this one.
  command.SetReturnCode(77);
  ASSERT_TRUE(command.ParseReply(ack.get()));
  EXPECT_EQ(command.ReturnCode(), 0u);
  EXPECT_EQ(command.ReplyCount(), 0u);
  // The acknowledgement exchanged the names and the parse exchanged them back, so the command ends
  // with the names it started with.
  EXPECT_STREQ(command.Source(), "SvcDownBatch");
  EXPECT_STREQ(command.Destination(), "TCP::sys1::SvcMgr");

  const Message reply(command.BuildReply());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(MessageTypeOf(reply.get()), 3u);
  // IsReplyMessage stands for type 1 alone. Code that must also recognise type 3, which ParseReply
  // accepts as well, cannot rely on it.
  EXPECT_FALSE(IsReplyMessage(reply.get()));

  memory_.Refuse();
  EXPECT_EQ(BuildAcknowledgement(request.get()), nullptr);
}

// An inbound request may carry a destination so long that, placed first in
// the acknowledgement, the name behind it would start past offset 65535.
TEST_F(MessageFormatTest, AcknowledgementRefusesNamesItCannotPlace) {
  // The second name would start at 32 + 65503 = 65535, the last offset 16 bits can hold, or at 32
  // + 65504 = 65536, which they would cut to 0.
  for (const uint16_t destinationLength : {uint16_t{65503}, uint16_t{65504}}) {
    Bytes request(32 + 1 + destinationLength, 'd');
    H h;
    h.totalSize = static_cast<uint32_t>(request.size());
    h.type = 2;
    h.sourceLength = 1;
    h.sourceOffset = 32;
    h.destinationLength = destinationLength;
    h.destinationOffset = 33;
    h.Write(request.data());
    request[32] = 0;
    request.back() = 0;
    // The request has to be sound in itself; otherwise the refusal could stem from its layout and
    // not from the placing of the names.
    ASSERT_TRUE(IsWellFormed(request.data()));
    const Message ack(BuildAcknowledgement(request.data()));
    EXPECT_EQ(ack != nullptr, destinationLength == 65503) << destinationLength;
  }
}

TEST(MessageTypeTest, TypeNeedsAHeader) {
  Bytes message(32, 0);
  wire::Write32(message.data(), 0, 32);
  // Types 2 and 3 are reported as they are, yet count neither as request nor as reply.
  for (uint16_t type = 0; type < 4; ++type) {
    wire::Write16(message.data(), H::kOffsetType, type);
    EXPECT_EQ(MessageTypeOf(message.data()), type);
    EXPECT_EQ(IsRequestMessage(message.data()), type == 0);
    EXPECT_EQ(IsReplyMessage(message.data()), type == 1);
  }
  // This block holds nothing but its totalSize. The type field lies behind its end, so the size
  // must be checked before the type is read.
  Bytes tooShort(4, 0);
  wire::Write32(tooShort.data(), 0, 4);
  EXPECT_EQ(MessageTypeOf(tooShort.data()), kNoMessageType);
  EXPECT_FALSE(IsRequestMessage(tooShort.data()));
  EXPECT_FALSE(IsRequestMessage(nullptr));
}

// ---------------------------------------------------------------------------
// Inbound bytes that lie about their own layout.

struct Malformation {
  const char* what;
  // Edits the bytes in place and may also resize the vector, as the first case does to keep the
  // allocation as short as the size it claims.
  std::function<void(Bytes&)> apply;
};

// The writers get a bare pointer and no length, so the caller must keep the offset inside the
// vector.
void Put16(Bytes& b, size_t offset, uint16_t value) { wire::Write16(b.data(), offset, value); }
void Put32(Bytes& b, size_t offset, uint32_t value) { wire::Write32(b.data(), offset, value); }

// The base message: source "Src" at 32, destination "Dst" at 36, length table
// at 40, parameters of 3 and 5 bytes at 48, totalSize 56.
const Malformation kMalformations[] = {
    {"totalSize below 32",
     [](Bytes& b) {
       b.resize(31);
       Put32(b, H::kOffsetTotalSize, 31);
     }},
    {"source offset past the end", [](Bytes& b) { Put16(b, H::kOffsetSourceOffset, 56); }},
    {"destination past the end", [](Bytes& b) { Put16(b, H::kOffsetDestinationLength, 30); }},
    {"offset plus length wraps 16 bits",
     [](Bytes& b) {
       // 0xFFF0 + 0x30 is 0x10020, so only a sum made in more than 16 bits shows that the name
       // lies far outside the block.
       Put16(b, H::kOffsetSourceOffset, 0xFFF0);
       Put16(b, H::kOffsetSourceLength, 0x30);  // the end, cut to 16 bits, is 32
     }},
    {"source without NUL", [](Bytes& b) { b[35] = 'x'; }},
    {"destination without NUL", [](Bytes& b) { b[39] = 'x'; }},
    {"empty source name", [](Bytes& b) { Put16(b, H::kOffsetSourceLength, 0); }},
    {"count too large", [](Bytes& b) { Put16(b, H::kOffsetParamCount, 1000); }},
    {"length table past the end", [](Bytes& b) { Put16(b, H::kOffsetLengthTableOffset, 52); }},
    {"data offset past the end", [](Bytes& b) { Put16(b, H::kOffsetDataOffset, 0xFFF0); }},
    {"data lengths one past the end", [](Bytes& b) { Put32(b, 40, 4); }},
    {"data lengths wrap 32 bits",
     [](Bytes& b) {
       // The two lengths add up to 0x100000008, which 32 bits cut to 8, exactly the amount of data
       // really present. A 32-bit sum would therefore accept them.
       Put32(b, 40, 0x80000000u);
       Put32(b, 44, 0x80000008u);
     }},
};

class MalformedMessageTest : public MessageFormatTest {
 protected:
  void SetUp() override {
    Command sender(0x42);
    sender.SetSource("Src");
    sender.SetDestination("Dst");
    sender.AddRequestParamCopy("abc", 3);
    sender.AddRequestParamCopy("defgh", 5);
    const Message request(sender.BuildRequest());
    ASSERT_NE(request, nullptr);
    base_ = BytesOf(request.get());
    // The edits above use fixed offsets such as 35, 39, 40 and 44, so a change to the names or
    // parameters here needs matching changes there.
    ASSERT_EQ(base_.size(), 56u);
    // Gives receiver_ the id of the base message, so that only the layout
    // can make ParseReply refuse it.
    ASSERT_TRUE(receiver_.ParseRequest(base_.data()));
  }
  // A heap copy exactly as large as the block claims, so that a read past
  // totalSize is a read past the allocation.
  static Bytes WithType(const Bytes& bytes, MessageType type) {
    // Each reader first wants its own message type. Setting the fitting one leaves the layout as
    // the only ground for refusal.
    Bytes copy(bytes);
    Put16(copy, H::kOffsetType, static_cast<uint16_t>(type));
    return copy;
  }
  Bytes base_;
  Command receiver_{0};
};

// The counterpart to the test below: if the sound message were refused as well, the refusals there
// would prove nothing about the damage.
TEST_F(MalformedMessageTest, TheUntouchedBaseIsAccepted) {
  EXPECT_TRUE(IsWellFormed(base_.data()));
  EXPECT_TRUE(receiver_.ParseReply(WithType(base_, MessageType::Reply).data()));
  const Message ack(
      BuildAcknowledgement(WithType(base_, MessageType::AuthorizationRequest).data()));
  EXPECT_NE(ack, nullptr);
}

TEST_F(MalformedMessageTest, EveryReaderRejectsIt) {
  for (const Malformation& m : kMalformations) {
    SCOPED_TRACE(m.what);
    // A fresh copy for each case, so that the damage does not add up.
    Bytes bad(base_);
    m.apply(bad);
    EXPECT_FALSE(IsWellFormed(bad.data()));

    Command request(0);
    request.AddRequestParamCopy("old", 3);
    // The temporary vector lives until the end of this statement, so the pointer stays valid
    // during the call.
    EXPECT_FALSE(request.ParseRequest(WithType(bad, MessageType::Request).data()));
    EXPECT_EQ(request.Code(), 0u);
    EXPECT_EQ(request.RequestCount(), 0u);

    // Set anew in each round, because the failed parses of the previous round have already cleared
    // it.
    receiver_.SetReturnCode(7);
    EXPECT_FALSE(receiver_.ParseReply(WithType(bad, MessageType::Reply).data()));
    EXPECT_FALSE(receiver_.ParseReply(WithType(bad, MessageType::AuthorizationReply).data()));
    EXPECT_EQ(receiver_.ReturnCode(), 0u);
    EXPECT_EQ(receiver_.ReplyCount(), 0u);

    EXPECT_EQ(BuildAcknowledgement(WithType(bad, MessageType::AuthorizationRequest).data()),
              nullptr);
  }
}

// ---------------------------------------------------------------------------
// Each part of a message just inside and just past its end.

// A message of kBoundaryTotal bytes by its header, in a block with zero bytes
// after that end: a check that let a part reach past the end would then read
// harmless zeros and accept the message, which the test sees.
constexpr uint32_t kBoundaryTotal = 64;
// The parts written by the cases below reach at most 4 bytes past the end, so the writes stay
// inside the block. A case that reaches further than 16 needs more padding.
constexpr size_t kBoundaryPadding = 16;

// The defaults form a sound message with two 2-byte names and no parameters. A case overrides only
// the fields it is about, and the parameter count follows from the number of lengths.
struct BoundaryLayout {
  uint16_t sourceOffset = 32;
  uint16_t sourceLength = 2;
  uint16_t destinationOffset = 34;
  uint16_t destinationLength = 2;
  uint16_t lengthTableOffset = 36;
  std::vector<uint32_t> lengths = {};
  uint16_t dataOffset = 36;
};

// Writes a name as "n...n\0" over its counted length, so that it is well
// formed in itself wherever it lies.
void PutName(Bytes& b, uint16_t offset, uint16_t length) {
  // A length of 4 gives "nnn" and a NUL. With length 0 neither statement writes, so the byte
  // before the name is not touched.
  for (uint16_t i = 0; i + 1 < length; ++i) b[offset + i] = 'n';
  if (length > 0) b[offset + length - 1u] = 0;
}

Bytes BoundaryMessage(const BoundaryLayout& layout) {
  Bytes b(kBoundaryTotal + kBoundaryPadding, 0);
  H h;
  h.totalSize = kBoundaryTotal;
  h.type = static_cast<uint16_t>(MessageType::Reply);
  h.sourceOffset = layout.sourceOffset;
  h.sourceLength = layout.sourceLength;
  h.destinationOffset = layout.destinationOffset;
  h.destinationLength = layout.destinationLength;
  h.paramCount = static_cast<uint16_t>(layout.lengths.size());
  h.lengthTableOffset = layout.lengthTableOffset;
  h.dataOffset = layout.dataOffset;
  h.Write(b.data());
  PutName(b, layout.sourceOffset, layout.sourceLength);
  PutName(b, layout.destinationOffset, layout.destinationLength);
  for (size_t i = 0; i < layout.lengths.size(); ++i) {
    // Written even where the table runs past the declared end; the padding takes those bytes.
    Put32(b, layout.lengthTableOffset + 4 * i, layout.lengths[i]);
  }
  return b;
}

TEST(WellFormedBoundaryTest, EachPartMayEndAtTheEndButNotPastIt) {
  // Each end is compared with 64: a source at 62 with length 2 just fits, at 63 it ends at 65. Two
  // table entries take 8 bytes, so 56 is the last possible start. Data at 44 may hold 20 bytes,
  // not 21. The table cases put the data offset at 64 with lengths of 0, so that the data cannot
  // be what fails.
  const struct {
    const char* what;
    BoundaryLayout layout;
    bool accepted;
  } cases[] = {
      {"smallest message", {}, true},
      {"source ends at the end", {.sourceOffset = 62}, true},
      {"source ends 1 past", {.sourceOffset = 63}, false},
      {"source ends 2 past", {.sourceOffset = 60, .sourceLength = 6}, false},
      {"destination ends at the end", {.destinationOffset = 60, .destinationLength = 4}, true},
      {"destination ends 1 past", {.destinationOffset = 61, .destinationLength = 4}, false},
      {"length table ends at the end",
       {.lengthTableOffset = 56, .lengths = {0, 0}, .dataOffset = 64},
       true},
      {"length table ends 1 past",
       {.lengthTableOffset = 57, .lengths = {0, 0}, .dataOffset = 64},
       false},
      {"length table ends 3 past",
       {.lengthTableOffset = 59, .lengths = {0, 0}, .dataOffset = 64},
       false},
      {"length table ends 4 past",
       {.lengthTableOffset = 60, .lengths = {0, 0}, .dataOffset = 64},
       false},
      {"length table starts at the end",
       {.lengthTableOffset = 64, .lengths = {0}, .dataOffset = 64},
       false},
      {"data ends at the end", {.lengths = {10, 10}, .dataOffset = 44}, true},
      {"data ends 1 past", {.lengths = {10, 11}, .dataOffset = 44}, false},
      {"data ends 4 past", {.lengths = {12, 12}, .dataOffset = 44}, false},
      {"data offset at the end, no parameters", {.dataOffset = 64}, true},
      {"data offset 1 past, no parameters", {.dataOffset = 65}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWellFormed(BoundaryMessage(c.layout).data()), c.accepted) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Sizes the 16-bit and 32-bit header fields cannot express.

TEST_F(MessageFormatTest, NamesAndTableMustEndByOffset65535) {
  struct Case {
    size_t sourceChars;
    bool built;
  };
  // 32 + (65501 + 1) + 1 = 65535: the largest name that still fits.
  const Case cases[] = {{65501, true}, {65502, false}, {65534, false}, {65535, false}};
  // 65534 characters make a length of 65535, which fits its own field but not the offsets after
  // it. With 65535 characters the length itself becomes 65536, which 16 bits would cut to 0.
  for (const Case& c : cases) {
    Command command(1);
    command.SetSource(std::string(c.sourceChars, 'n').c_str());
    const Message request(command.BuildRequest());
    EXPECT_EQ(request != nullptr, c.built) << c.sourceChars;
    if (request) {
      // Without parameters the table is empty, so the data offset equals the end of the names and
      // takes the largest value its field can hold.
      EXPECT_EQ(H::Read(request.get()).dataOffset, 65535u);
    }
    // Moves the long name to the other side, so the limit is checked for replies and for the
    // destination too. The order matters: the source still has to exist while it is copied.
    command.SetDestination(command.Source());
    command.SetSource(nullptr);
    const Message reply(command.BuildReply());
    EXPECT_EQ(reply != nullptr, c.built) << c.sourceChars;
  }
}

TEST_F(MessageFormatTest, AFullParameterListCannotBeSent) {
  Command command(1);
  // Even empty parameters need 4 bytes each in the length table. The 65535 of them take 262140
  // bytes, far more than the 16-bit data offset can step over.
  for (uint32_t i = 0; i < kMaxParams; ++i) command.AddRequestParamCopy("", 0);
  EXPECT_FALSE(command.AddRequestParamCopy("", 0));
  const int before = memory_.Allocations();
  EXPECT_EQ(command.BuildRequest(), nullptr);
  // The unchanged count shows that the sizes are checked before any memory is requested.
  EXPECT_EQ(memory_.Allocations(), before);
}

TEST_F(MessageFormatTest, TotalSizePast32BitsIsNotBuilt) {
  Command command(1);
  command.SetFlags(Command::ReleaseRequestParams);
  // The sizes claim more than the one-byte buffers hold; a build that did not
  // refuse them would read past the buffers.
  command.AddRequestParam(std::malloc(1), 0x80000000u);
  // Together the two sizes make 0x100000000, which 32 bits cut to 0. A total kept in 32 bits would
  // look like that of a message without data and pass.
  command.AddRequestParam(std::malloc(1), 0x80000000u);
  EXPECT_EQ(command.BuildRequest(), nullptr);
  EXPECT_EQ(memory_.Allocations(), 0);
  // Although the release flag is set, the buffer stays with the command, because no message was
  // built.
  EXPECT_NE(command.RequestParam(0), nullptr);
}

}  // namespace
}  // namespace messaging
