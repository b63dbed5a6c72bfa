/*
 * Turns commands into the flat messages that the library carries, and back. A message is a fixed
 * header, the source name, the destination name, a table of 32-bit parameter lengths and then the
 * parameter bytes end to end; the header holds the offset of each part. Building plans the whole
 * layout before it allocates, so a command that does not fit costs no memory. Parsing checks the
 * header, copies the parameters and swaps the names, which leaves a parsed request ready to be
 * answered through BuildReply. Authorization messages share this format and differ in their type.
 */
#include "messaging/message_format.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "messaging/command.h"
#include "messaging/ipc_binding.h"

namespace messaging {

using H = MessageHeader;

namespace {

// Callers read the name up to its NUL, so the offset must come from a header that has passed
// CheckedHeader.
const char* NameAt(const void* message, uint16_t offset) {
  return static_cast<const char*>(message) + offset;
}

// Where each part of a message goes; computed in 64 bits so nothing wraps.
struct Layout {
  // Both name lengths count the terminating NUL, so neither is below 1.
  uint16_t sourceLength;
  uint16_t destinationLength;
  uint16_t destinationOffset;
  uint16_t lengthTableOffset;
  uint16_t dataOffset;
  uint32_t totalSize;
};

// Empty when the names, the count or the length table would not fit the
// 16-bit header fields, or the whole message not the 32-bit size.
std::optional<Layout> PlanLayout(const detail::OwnedText& source,
                                 const detail::OwnedText& destination,
                                 const detail::ParamList& params) {
  // An unset name goes out as an empty one: its NUL alone.
  const uint64_t sourceLength = (source ? source->size() : 0) + 1;
  const uint64_t destinationLength = (destination ? destination->size() : 0) + 1;
  // For the names "A" and "BC" the lengths are 2 and 3, so the table starts at kHeaderSize + 5;
  // with two parameters it takes 8 bytes and the data starts at kHeaderSize + 13.
  const uint64_t lengthTableOffset = kHeaderSize + sourceLength + destinationLength;
  const uint64_t dataOffset = lengthTableOffset + uint64_t{4} * params.Count();
  // Bounding the end of the table bounds every 16-bit field before it.
  if (dataOffset > kMaxBodyOffset) return std::nullopt;
  uint64_t totalSize = dataOffset;
  for (uint32_t i = 0; i < params.Count(); ++i) totalSize += params.SizeAt(i);
  if (totalSize > UINT32_MAX) return std::nullopt;
  return Layout{static_cast<uint16_t>(sourceLength),
                static_cast<uint16_t>(destinationLength),
                static_cast<uint16_t>(kHeaderSize + sourceLength),
                static_cast<uint16_t>(lengthTableOffset),
                static_cast<uint16_t>(dataOffset),
                static_cast<uint32_t>(totalSize)};
}

void WriteName(uint8_t* bytes, uint16_t offset, const detail::OwnedText& name, uint16_t length) {
  // A length of 1 is an empty or unset name; skipping the copy keeps an unset one from being
  // dereferenced. For "AB" the length is 3: two bytes are copied and the NUL goes to offset + 2.
  if (length > 1) std::memcpy(bytes + offset, name->data(), length - 1u);
  bytes[offset + length - 1u] = 0;
}

}  // namespace

// A quick look that tests only for null and for a declared size smaller than the header. Reading
// anything beyond the type still calls for CheckedHeader.
uint16_t MessageTypeOf(const void* message) {
  if (message == nullptr || wire::Read32(message, H::kOffsetTotalSize) < kHeaderSize) {
    return kNoMessageType;
  }
  return wire::Read16(message, H::kOffsetType);
}

bool IsRequestMessage(const void* message) {
  return MessageTypeOf(message) == static_cast<uint16_t>(MessageType::Request);
}

bool IsReplyMessage(const void* message) {
  return MessageTypeOf(message) == static_cast<uint16_t>(MessageType::Reply);
}

// Returns null if the layout does not fit or the library has no memory. Both tests come before the
// loop, so on failure no parameter has been released and the command still holds them all. The
// message comes from the library's allocator and must be freed through IpcFreeMessage, not with
// delete.
void* Command::BuildMessage(MessageType type, uint32_t headerCode, detail::ParamList& params,
                            bool releaseParams) const {
  const std::optional<Layout> layout = PlanLayout(source_, destination_, params);
  if (!layout) return nullptr;
  void* message = IpcAllocateMessage(layout->totalSize);
  if (message == nullptr) return nullptr;

  MessageHeader h;
  h.totalSize = layout->totalSize;
  h.type = static_cast<uint16_t>(type);
  h.sourceLength = layout->sourceLength;
  h.sourceOffset = kHeaderSize;
  h.destinationLength = layout->destinationLength;
  h.destinationOffset = layout->destinationOffset;
  h.code = headerCode;
  h.paramCount = static_cast<uint16_t>(params.Count());
  h.lengthTableOffset = layout->lengthTableOffset;
  h.dataOffset = layout->dataOffset;
  h.messageId = messageId_;
  h.Write(message);

  auto* bytes = static_cast<uint8_t*>(message);
  WriteName(bytes, h.sourceOffset, source_, h.sourceLength);
  WriteName(bytes, h.destinationOffset, destination_, h.destinationLength);
  size_t data = h.dataOffset;
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const uint32_t size = params.SizeAt(i);
    wire::Write32(bytes, h.lengthTableOffset + size_t{4} * i, size);
    // An empty parameter may have no buffer, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (size != 0) std::memcpy(bytes + data, params.At(i), size);
    data += size;
    // Must follow the copy, which reads the bytes from the parameter being let go.
    if (releaseParams) params.Release(i);
  }
  return message;
}

void* Command::BuildRequest() {
  // A new id for each build means that a late reply to an earlier sending of this command fails
  // the id test in ParseReply.
  AssignMessageId();
  return BuildMessage(MessageType::Request, code_, request_, (flags_ & ReleaseRequestParams) != 0);
}

// Goes out under the id that ParseRequest took from the request, by which the sender recognizes
// it. The reply parameters stay with the command.
void* Command::BuildReply() { return BuildMessage(MessageType::Reply, returnCode_, reply_, false); }

bool Command::ParseBody(const void* message, const MessageHeader& h, detail::ParamList& params) {
  // The names change places: the command is addressed back to the sender.
  SetSource(NameAt(message, h.destinationOffset));
  SetDestination(NameAt(message, h.sourceOffset));
  const auto* bytes = static_cast<const uint8_t*>(message);
  size_t data = h.dataOffset;
  for (uint32_t i = 0; i < h.paramCount; ++i) {
    const uint32_t size = wire::Read32(bytes, h.lengthTableOffset + size_t{4} * i);
    // The data offset is the running sum of the lengths: for 3, 0 and 5 the parameters start at 0,
    // 3 and 3 from dataOffset. A failed copy leaves the earlier parameters in the list, and both
    // callers then reset their side.
    if (!params.AppendCopy(bytes + data, size)) return false;
    data += size;
  }
  return true;
}

bool Command::ParseRequest(const void* message) {
  // Comes before the checks, so a message that is turned down leaves an empty request side and not
  // the previous request.
  ResetRequest();
  const std::optional<MessageHeader> h = CheckedHeader(message);
  if (!h || h->type != static_cast<uint16_t>(MessageType::Request)) return false;
  code_ = h->code;
  messageId_ = h->messageId;
  if (ParseBody(message, *h, request_)) return true;
  ResetRequest();  // out of memory: leave the side empty, as for a bad message
  return false;
}

bool Command::ParseReply(const void* message) {
  ResetReply();
  const std::optional<MessageHeader> h = CheckedHeader(message);
  if (!h) return false;
  // Either type ends an exchange: an authorization request is answered by its own reply type, an
  // ordinary request by the plain one.
  if (h->type != static_cast<uint16_t>(MessageType::Reply) &&
      h->type != static_cast<uint16_t>(MessageType::AuthorizationReply)) {
    return false;
  }
  // A reply to some other request is refused here; the reply side has been cleared by then.
  if (h->messageId != messageId_) return false;
  returnCode_ = h->code;
  if (ParseBody(message, *h, reply_)) return true;
  ResetReply();
  return false;
}

namespace {

// Overwrites the type field of a finished message and passes null through, so a failed build is
// still reported as null.
void* Retyped(void* message, MessageType type) {
  if (message != nullptr) {
    wire::Write16(message, H::kOffsetType, static_cast<uint16_t>(type));
  }
  return message;
}

}  // namespace

void* SendAuthorizationCommand::BuildRequest() {
  return Retyped(Command::BuildRequest(), MessageType::AuthorizationRequest);
}

void* SendAuthorizationCommand::BuildReply() {
  return Retyped(Command::BuildReply(), MessageType::AuthorizationReply);
}

// Answers an authorization request straight from its bytes, without a Command: the names change
// places, there are no parameters, and the request's id is kept so that ParseReply can match it.
// With a destination length of 4 and a source length of 6, the names go to kHeaderSize and
// kHeaderSize + 4, and the total is kHeaderSize + 10.
void* BuildAcknowledgement(const void* authorizationRequest) {
  const std::optional<MessageHeader> checked = CheckedHeader(authorizationRequest);
  if (!checked) return nullptr;
  const MessageHeader& request = *checked;
  // The request's destination comes first; its end must still fit the 16-bit
  // offset of the name behind it.
  const uint32_t secondOffset = kHeaderSize + request.destinationLength;
  if (secondOffset > kMaxBodyOffset) return nullptr;
  const uint32_t totalSize = secondOffset + request.sourceLength;
  void* message = IpcAllocateMessage(totalSize);
  if (message == nullptr) return nullptr;
  std::memset(message, 0, totalSize);

  MessageHeader h;
  h.totalSize = totalSize;
  h.type = static_cast<uint16_t>(MessageType::AuthorizationReply);
  h.sourceLength = request.destinationLength;
  h.sourceOffset = kHeaderSize;
  h.destinationLength = request.sourceLength;
  h.destinationOffset = static_cast<uint16_t>(secondOffset);
  h.messageId = request.messageId;
  h.Write(message);

  auto* bytes = static_cast<uint8_t*>(message);
  const auto* from = static_cast<const uint8_t*>(authorizationRequest);
  std::memcpy(bytes + kHeaderSize, from + request.destinationOffset, request.destinationLength);
  std::memcpy(bytes + secondOffset, from + request.sourceOffset, request.sourceLength);
  return message;
}

}  // namespace messaging
