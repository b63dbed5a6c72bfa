/*
 * Allocates and frees message blocks, copies messages from the network into them and builds
 * failure replies. Both builders take their memory from NewBlock, so their results go back through
 * FreeBlock; null means that no message was made.
 */
#include "message_blocks.h"

#include <cstdlib>
#include <cstring>

namespace wtlipc_nats {

using messaging::MessageHeader;
using messaging::MessageType;

// malloc(0) may return null; asking for one byte instead keeps null meaning only that the
// allocation failed.
void* NewBlock(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }

void FreeBlock(void* block) { std::free(block); }

void* CheckedCopy(const void* bytes, size_t length, MessageType first, MessageType second) {
  if (bytes == nullptr || length < messaging::kHeaderSize || length > UINT32_MAX) return nullptr;
  // The header may be read only now that the length covers it. IsWellFormed gets no length, so the
  // size the message claims must first equal the bytes that came.
  if (messaging::wire::Read32(bytes, MessageHeader::kOffsetTotalSize) != length) return nullptr;
  const uint16_t type = messaging::wire::Read16(bytes, MessageHeader::kOffsetType);
  if (type != static_cast<uint16_t>(first) && type != static_cast<uint16_t>(second)) {
    return nullptr;
  }
  if (!messaging::IsWellFormed(bytes)) return nullptr;
  void* block = NewBlock(static_cast<uint32_t>(length));
  if (block != nullptr) std::memcpy(block, bytes, length);
  return block;
}

const char* NameAt(const void* message, uint16_t offset) {
  return static_cast<const char*>(message) + offset;
}

void* FailureReply(const char* requestSource, const char* requestDestination, uint32_t messageId,
                   uint16_t requestType, uint32_t code) {
  const size_t sourceLength = std::strlen(requestDestination) + 1;  // names swap places
  const size_t destinationLength = std::strlen(requestSource) + 1;
  const size_t total = messaging::kHeaderSize + sourceLength + destinationLength;
  // Checked before anything is allocated or narrowed to 16 bits. A request from "A" to "BC" gives
  // source length 3 and destination length 2, terminators included, so the destination starts at
  // kHeaderSize + 3.
  if (total > messaging::kMaxBodyOffset) return nullptr;
  void* block = NewBlock(static_cast<uint32_t>(total));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, total);
  MessageHeader h;
  h.totalSize = static_cast<uint32_t>(total);
  h.type = static_cast<uint16_t>(requestType == static_cast<uint16_t>(MessageType::Request)
                                     ? MessageType::Reply
                                     : MessageType::AuthorizationReply);
  h.sourceLength = static_cast<uint16_t>(sourceLength);
  h.sourceOffset = messaging::kHeaderSize;
  h.destinationLength = static_cast<uint16_t>(destinationLength);
  h.destinationOffset = static_cast<uint16_t>(messaging::kHeaderSize + sourceLength);
  h.code = code;
  h.messageId = messageId;
  h.Write(block);
  auto* bytes = static_cast<char*>(block);
  std::memcpy(bytes + h.sourceOffset, requestDestination, sourceLength);
  std::memcpy(bytes + h.destinationOffset, requestSource, destinationLength);
  return block;
}

}  // namespace wtlipc_nats
