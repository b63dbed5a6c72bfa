// Reading and writing messages in the wire format. Every message handed to
// the library is checked here before any of its fields is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_blocks.h"

namespace scriptable {

using Bytes = std::vector<uint8_t>;

// The parts of a checked message the library uses. The names point into the
// message and end before their NUL.
struct MessageView {
  uint16_t type = 0;
  uint32_t code = 0;
  uint32_t messageId = 0;
  std::string_view source;
  std::string_view destination;
};

// Checks the block of `available` bytes: totalSize between 32 and
// `available`, both names inside it with a NUL within their counted length,
// the length table and the parameter bytes inside it. Nullopt when any check
// fails; nothing outside the first `available` bytes is read.
std::optional<MessageView> ReadMessage(const void* message, size_t available);

// How many bytes of a block of `available` bytes make up the message: its
// totalSize when the block holds that many, else the whole block.
size_t MessageExtent(const void* message, size_t available);

struct MessageSpec {
  uint16_t type = 0;
  uint32_t code = 0;
  uint32_t messageId = 0;
  std::string source;
  std::string destination;
  std::vector<Bytes> params;
};

// Lays the message out in a new block. Null when the names, the count or the
// length table do not fit the 16-bit fields, the total does not fit 32 bits,
// or memory is exhausted.
MessagePtr BuildMessage(const MessageSpec& spec);

// The node a name addresses: the text after its last "::", or all of it.
std::string_view LastComponent(std::string_view name);

}  // namespace scriptable
