// What "NetMgr" understands: which system belongs to a network address.
//
// Query 26: parameter 0 the network type, parameter 1 the address, each with
// one zero byte at its end. Reply parameter 0 on success (little-endian):
//   bytes 0-3   where the name comes from (NameSource)
//   bytes 4-7   the name's length without its zero byte
//   bytes 8-11  offset of the name from the parameter's first byte (12)
//   bytes 12-   the name and one zero byte
// Query 0x7A01 ("who are you", no parameters) gets the answering system's
// own name in the same layout. Return codes are the kNetMgr* constants below.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "messaging/message_format.h"

namespace protocol {

inline constexpr const char* kNetMgrNodeName = "NetMgr";

// Command codes.
inline constexpr uint32_t kQuerySystemName = 26;
inline constexpr uint32_t kQueryOwnSystemName = 0x7A01;

// Return codes.
inline constexpr uint32_t kNetMgrMalformedQuery = 1;
inline constexpr uint32_t kNetMgrUnknownAddress = 2;
inline constexpr uint32_t kNetMgrOwnNameUnknown = 3;
inline constexpr uint32_t kNetMgrUnknownCommand = 4;
// Too many questions to other systems in flight (in all, or from this
// source); the static table could not answer either. Asking again later may
// succeed.
inline constexpr uint32_t kNetMgrBusy = 5;

// Where an answer's name comes from: reply bytes 0-3.
enum class NameSource : uint32_t { ThisSystem = 0, AskedSystem = 1, StaticTable = 2 };

inline constexpr uint32_t kNameReplyHeaderSize = 12;
// Type, address and names longer than this are refused.
inline constexpr size_t kMaxNameLength = 255;

// No byte below 0x20, and no 0x7F.
inline bool IsPrintable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The name reply parameter of the layout above.
inline std::string EncodeNameReply(NameSource source, const std::string& name) {
  std::string param(kNameReplyHeaderSize, '\0');
  messaging::wire::Write32(param.data(), 0, static_cast<uint32_t>(source));
  messaging::wire::Write32(param.data(), 4, static_cast<uint32_t>(name.size()));
  messaging::wire::Write32(param.data(), 8, kNameReplyHeaderSize);
  param += name;
  param += '\0';
  return param;
}

// The name in a reply parameter, when it is well formed: the offset inside,
// a zero byte after the name, a length of 1 to kMaxNameLength bytes and no
// control characters. The source and length fields are not relied on.
inline std::optional<std::string> DecodeNameReply(const void* param, uint32_t size) {
  if (!param || size < kNameReplyHeaderSize) return std::nullopt;
  const uint32_t offset = messaging::wire::Read32(param, 8);
  if (offset >= size) return std::nullopt;
  const char* begin = static_cast<const char*>(param) + offset;
  const void* end = std::memchr(begin, '\0', size - offset);
  if (!end) return std::nullopt;
  std::string name(begin, static_cast<const char*>(end));
  if (name.empty() || name.size() > kMaxNameLength || !IsPrintable(name)) return std::nullopt;
  return name;
}

}  // namespace protocol
