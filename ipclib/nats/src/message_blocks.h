// Message memory and the messages the library makes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "messaging/message_format.h"

namespace wtlipc_nats {

void* NewBlock(uint32_t size);
void FreeBlock(void* block);

// A message block, owned until it is handed over (release()).
struct BlockFree {
  void operator()(void* block) const { FreeBlock(block); }
};
using MessageBlock = std::unique_ptr<void, BlockFree>;

// A copy of bytes received from the network as a message block, when they
// are one well-formed message of exactly their own length whose type is one
// of the two allowed; else null.
void* CheckedCopy(const void* bytes, size_t length, messaging::MessageType first,
                  messaging::MessageType second);

// The name at an offset the header gave (the message is well-formed).
const char* NameAt(const void* message, uint16_t offset);

// The reply that stands in for one that cannot come: the request's names
// swapped, its message id, the given return code and no parameters; a Reply
// for a Request, an AuthorizationReply for an AuthorizationRequest.
void* FailureReply(const char* requestSource, const char* requestDestination, uint32_t messageId,
                   uint16_t requestType, uint32_t code);

}  // namespace wtlipc_nats
