/*
 * Translates between raw blocks and the wire format. Reading settles the total size first, holds
 * every offset and length against it, and only then fills a view whose names point into the block,
 * so the block must outlive the view. Building packs header, source, destination, length table and
 * parameter bytes without gaps, then returns the block as an owning pointer.
 */
#include "message_view.h"

#include <cstring>

#include "messaging/message_format.h"

namespace scriptable {
namespace {

using messaging::kHeaderSize;
using messaging::MessageHeader;
using messaging::wire::Read16;
using messaging::wire::Read32;
using messaging::wire::Write16;
using messaging::wire::Write32;

constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

// A name at the offset and counted length stored in the header, checked to
// lie within `total` bytes and to hold its NUL.
std::optional<std::string_view> ReadName(const uint8_t* bytes, uint64_t total, size_t lengthField,
                                         size_t offsetField) {
  // Widened to 64 bits, the two 16-bit fields add up to at most 131070, so the bounds check cannot
  // wrap.
  const uint64_t length = Read16(bytes, lengthField);
  const uint64_t offset = Read16(bytes, offsetField);
  if (length == 0 || offset + length > total) {
    return std::nullopt;
  }
  const auto* start = bytes + offset;
  // The first NUL ends the name even when the counted length goes on: length 5 over "ab", NUL,
  // "cd" gives "ab".
  const auto* nul = static_cast<const uint8_t*>(std::memchr(start, 0, length));
  if (nul == nullptr) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(nul - start));
}

// The table has to fit before its entries may be read. With a total of 60, two parameters, the
// table at 44 and data at 52, the table ends at 52; lengths 3 and 5 then end the data at exactly
// 60, which passes.
bool ParametersFit(const uint8_t* bytes, uint64_t total) {
  const uint64_t count = Read16(bytes, MessageHeader::kOffsetParamCount);
  const uint64_t table = Read16(bytes, MessageHeader::kOffsetLengthTableOffset);
  const uint64_t data = Read16(bytes, MessageHeader::kOffsetDataOffset);
  if (table + 4 * count > total) {
    return false;
  }
  uint64_t sum = 0;  // at most 65535 lengths of 32 bits: no overflow
  for (uint64_t i = 0; i < count; ++i) {
    sum += Read32(bytes, static_cast<size_t>(table + 4 * i));
  }
  return data + sum <= total;
}

}  // namespace

std::optional<MessageView> ReadMessage(const void* message, size_t available) {
  if (message == nullptr || available < kHeaderSize) {
    return std::nullopt;
  }
  const auto* bytes = static_cast<const uint8_t*>(message);
  const uint64_t total = Read32(bytes, MessageHeader::kOffsetTotalSize);
  // From here on the total is the bound, not the block size: a block may be larger than its
  // message, and bytes past the total belong to no field.
  if (total < kHeaderSize || total > available) {
    return std::nullopt;
  }
  const auto source = ReadName(bytes, total, MessageHeader::kOffsetSourceLength,
                               MessageHeader::kOffsetSourceOffset);
  const auto destination = ReadName(bytes, total, MessageHeader::kOffsetDestinationLength,
                                    MessageHeader::kOffsetDestinationOffset);
  if (!source || !destination || !ParametersFit(bytes, total)) {
    return std::nullopt;
  }
  MessageView view;
  view.type = Read16(bytes, MessageHeader::kOffsetType);
  view.code = Read32(bytes, MessageHeader::kOffsetCode);
  view.messageId = Read32(bytes, MessageHeader::kOffsetMessageId);
  view.source = *source;
  view.destination = *destination;
  return view;
}

// Also gives an answer for blocks ReadMessage rejects. In a block of 40 bytes, a stored total of
// 36 gives 36, while a stored total of 100 gives 40.
size_t MessageExtent(const void* message, size_t available) {
  if (message == nullptr || available < 4) {
    return available;
  }
  const size_t total = Read32(message, MessageHeader::kOffsetTotalSize);
  return total <= available ? total : available;
}

MessagePtr BuildMessage(const MessageSpec& spec) {
  // Counted lengths include the NUL, so an empty name still takes one byte and passes ReadName.
  const uint64_t sourceLength = spec.source.size() + 1;
  const uint64_t destinationLength = spec.destination.size() + 1;
  const uint64_t count = spec.params.size();
  const uint64_t table = kHeaderSize + sourceLength + destinationLength;
  const uint64_t data = table + 4 * count;
  uint64_t total = data;
  for (const auto& param : spec.params) {
    total += param.size();
  }
  // Checked before the casts below, which would silently truncate. The data offset is the largest
  // of the offsets, so its limit covers the table and the destination as well.
  if (sourceLength > kMax16 || destinationLength > kMax16 || count > kMax16 || data > kMax16 ||
      total > kMax32) {
    return nullptr;
  }
  MessagePtr block(Blocks().Allocate(static_cast<uint32_t>(total)));
  if (!block) {
    return nullptr;
  }
  auto* bytes = static_cast<uint8_t*>(block.get());
  // Supplies the NUL behind both names, which the copies below leave out, and zeroes any header
  // bytes not written here.
  std::memset(bytes, 0, static_cast<size_t>(total));
  Write32(bytes, MessageHeader::kOffsetTotalSize, static_cast<uint32_t>(total));
  Write16(bytes, MessageHeader::kOffsetHeaderSize, kHeaderSize);
  Write16(bytes, MessageHeader::kOffsetType, spec.type);
  Write16(bytes, MessageHeader::kOffsetSourceLength, static_cast<uint16_t>(sourceLength));
  Write16(bytes, MessageHeader::kOffsetSourceOffset, kHeaderSize);
  Write16(bytes, MessageHeader::kOffsetDestinationLength, static_cast<uint16_t>(destinationLength));
  Write16(bytes, MessageHeader::kOffsetDestinationOffset,
          static_cast<uint16_t>(kHeaderSize + sourceLength));
  Write32(bytes, MessageHeader::kOffsetCode, spec.code);
  Write16(bytes, MessageHeader::kOffsetParamCount, static_cast<uint16_t>(count));
  Write16(bytes, MessageHeader::kOffsetLengthTableOffset, static_cast<uint16_t>(table));
  Write16(bytes, MessageHeader::kOffsetDataOffset, static_cast<uint16_t>(data));
  Write32(bytes, MessageHeader::kOffsetMessageId, spec.messageId);
  std::memcpy(bytes + kHeaderSize, spec.source.data(), spec.source.size());
  std::memcpy(bytes + kHeaderSize + sourceLength, spec.destination.data(), spec.destination.size());
  size_t position = static_cast<size_t>(data);
  for (size_t i = 0; i < spec.params.size(); ++i) {
    const auto& param = spec.params[i];
    Write32(bytes, static_cast<size_t>(table + 4 * i), static_cast<uint32_t>(param.size()));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    // Its table entry of 0 is still written.
    if (!param.empty()) {
      std::memcpy(bytes + position, param.data(), param.size());
    }
    position += param.size();
  }
  return block;
}

std::string_view LastComponent(std::string_view name) {
  // "A::B::C" gives "C", and a name ending in "::" gives an empty text.
  const size_t separator = name.rfind("::");
  return separator == std::string_view::npos ? name : name.substr(separator + 2);
}

}  // namespace scriptable
