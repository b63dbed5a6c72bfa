// The wire format of every message a node exchanges through the messaging
// library: a 32-byte little-endian header, the source and destination names,
// a table of parameter lengths and the parameter bytes. Nothing is aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace messaging {

enum class MessageType : uint16_t {
  Request = 0,
  Reply = 1,
  AuthorizationRequest = 2,
  AuthorizationReply = 3,
};

inline constexpr uint32_t kHeaderSize = 32;
// The names, the count and the length table must fit the header's 16-bit
// fields: the length table ends at offset 65535 at most.
inline constexpr uint32_t kMaxBodyOffset = 0xFFFF;
// What MessageTypeOf gives for a block too short to hold a header.
inline constexpr uint16_t kNoMessageType = 0xFFFF;

// Unaligned little-endian access to message bytes.
namespace wire {
inline uint16_t Read16(const void* base, size_t offset) {
  const auto* p = static_cast<const uint8_t*>(base) + offset;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Read32(const void* base, size_t offset) {
  const auto* p = static_cast<const uint8_t*>(base) + offset;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Write16(void* base, size_t offset, uint16_t value) {
  auto* p = static_cast<uint8_t*>(base) + offset;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void Write32(void* base, size_t offset, uint32_t value) {
  auto* p = static_cast<uint8_t*>(base) + offset;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}
}  // namespace wire

// The decoded header. Offsets of the fields on the wire are the kOffset*
// constants.
struct MessageHeader {
  static constexpr size_t kOffsetTotalSize = 0;
  static constexpr size_t kOffsetHeaderSize = 4;
  static constexpr size_t kOffsetType = 6;
  static constexpr size_t kOffsetSourceLength = 8;
  static constexpr size_t kOffsetSourceOffset = 10;
  static constexpr size_t kOffsetDestinationLength = 12;
  static constexpr size_t kOffsetDestinationOffset = 14;
  static constexpr size_t kOffsetReserved = 16;
  static constexpr size_t kOffsetCode = 18;
  static constexpr size_t kOffsetParamCount = 22;
  static constexpr size_t kOffsetLengthTableOffset = 24;
  static constexpr size_t kOffsetDataOffset = 26;
  static constexpr size_t kOffsetMessageId = 28;

  uint32_t totalSize = 0;
  uint16_t headerSize = kHeaderSize;
  uint16_t type = 0;
  uint16_t sourceLength = 0;
  uint16_t sourceOffset = 0;
  uint16_t destinationLength = 0;
  uint16_t destinationOffset = 0;
  uint16_t reserved = 0;
  uint32_t code = 0;
  uint16_t paramCount = 0;
  uint16_t lengthTableOffset = 0;
  uint16_t dataOffset = 0;
  uint32_t messageId = 0;

  // Reads the 32 header bytes; the caller knows the block holds them.
  static MessageHeader Read(const void* message) {
    MessageHeader h;
    h.totalSize = wire::Read32(message, kOffsetTotalSize);
    h.headerSize = wire::Read16(message, kOffsetHeaderSize);
    h.type = wire::Read16(message, kOffsetType);
    h.sourceLength = wire::Read16(message, kOffsetSourceLength);
    h.sourceOffset = wire::Read16(message, kOffsetSourceOffset);
    h.destinationLength = wire::Read16(message, kOffsetDestinationLength);
    h.destinationOffset = wire::Read16(message, kOffsetDestinationOffset);
    h.reserved = wire::Read16(message, kOffsetReserved);
    h.code = wire::Read32(message, kOffsetCode);
    h.paramCount = wire::Read16(message, kOffsetParamCount);
    h.lengthTableOffset = wire::Read16(message, kOffsetLengthTableOffset);
    h.dataOffset = wire::Read16(message, kOffsetDataOffset);
    h.messageId = wire::Read32(message, kOffsetMessageId);
    return h;
  }

  void Write(void* message) const {
    wire::Write32(message, kOffsetTotalSize, totalSize);
    wire::Write16(message, kOffsetHeaderSize, headerSize);
    wire::Write16(message, kOffsetType, type);
    wire::Write16(message, kOffsetSourceLength, sourceLength);
    wire::Write16(message, kOffsetSourceOffset, sourceOffset);
    wire::Write16(message, kOffsetDestinationLength, destinationLength);
    wire::Write16(message, kOffsetDestinationOffset, destinationOffset);
    wire::Write16(message, kOffsetReserved, reserved);
    wire::Write32(message, kOffsetCode, code);
    wire::Write16(message, kOffsetParamCount, paramCount);
    wire::Write16(message, kOffsetLengthTableOffset, lengthTableOffset);
    wire::Write16(message, kOffsetDataOffset, dataOffset);
    wire::Write32(message, kOffsetMessageId, messageId);
  }
};

// The checker lives in this header alone, so that implementations of the
// messaging library can use it without linking the rest of messaging.
namespace detail {

// A name must have at least its NUL, lie inside the message and end in a NUL
// within its counted length.
inline bool NameFits(const uint8_t* bytes, uint64_t totalSize, uint16_t offset, uint16_t length) {
  if (length == 0 || uint64_t{offset} + length > totalSize) return false;
  return std::memchr(bytes + offset, 0, length) != nullptr;
}

inline bool ParamsFit(const uint8_t* bytes, const MessageHeader& h) {
  const uint64_t tableEnd = uint64_t{h.lengthTableOffset} + uint64_t{4} * h.paramCount;
  if (tableEnd > h.totalSize) return false;
  uint64_t dataEnd = h.dataOffset;  // at most 65535 lengths of 32 bits: no wrap
  for (uint32_t i = 0; i < h.paramCount; ++i) {
    dataEnd += wire::Read32(bytes, h.lengthTableOffset + size_t{4} * i);
  }
  return dataEnd <= h.totalSize;
}

}  // namespace detail

// The header of a message whose every position lies within it; empty for
// a malformed one. The caller knows the block holds totalSize bytes.
inline std::optional<MessageHeader> CheckedHeader(const void* message) {
  if (message == nullptr) return std::nullopt;
  // totalSize first: only then is it known that the rest of the header exists.
  if (wire::Read32(message, MessageHeader::kOffsetTotalSize) < kHeaderSize) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(message);
  const MessageHeader h = MessageHeader::Read(message);
  if (!detail::NameFits(bytes, h.totalSize, h.sourceOffset, h.sourceLength) ||
      !detail::NameFits(bytes, h.totalSize, h.destinationOffset, h.destinationLength) ||
      !detail::ParamsFit(bytes, h)) {
    return std::nullopt;
  }
  return h;
}

// The one check every reader of inbound bytes goes through: the header fits,
// every offset, length and the parameter table lie within totalSize, and both
// names end in a NUL within their counted length.
inline bool IsWellFormed(const void* message) { return CheckedHeader(message).has_value(); }

// The type field, read without any other check beyond the header's presence:
// kNoMessageType for a null message or one whose totalSize is below 32.
uint16_t MessageTypeOf(const void* message);
bool IsRequestMessage(const void* message);
bool IsReplyMessage(const void* message);

// Builds the acknowledgement of an authorization request: an
// AuthorizationReply with the request's names exchanged, its message id,
// code 0 and no parameters, allocated through the messaging library and
// zero-filled. Null when the request is malformed or allocation fails.
void* BuildAcknowledgement(const void* authorizationRequest);

}  // namespace messaging
