/*
 * Turns a text log into decoded messages and time-outs. Each line's first word selects its
 * handling, and lines of other kinds are skipped. Message lines go from hex text to bytes, then
 * through a fixed-offset header that locates the names and parameters. A log that cannot be opened
 * gives an empty result.
 */
#include "ipc_log.h"

#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// Low byte first: 34 12 at width 2 gives 0x1234. Bytes past the end count as zero, so a short
// message still decodes.
uint32_t Little(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width && offset + i < bytes.size(); ++i) {
    value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// A leftover odd digit is dropped; a pair that does not start with a hex digit makes std::stoul
// throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The length counts a final terminator, which is left out: length 5 yields four characters.
std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
  if (offset + length > bytes.size() || length == 0) return "<bad name>";
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset), length - 1);
}

LoggedMessage Decode(std::vector<uint8_t> bytes) {
  LoggedMessage message;
  message.type = static_cast<uint16_t>(Little(bytes, 6, 2));
  message.source = TextAt(bytes, Little(bytes, 10, 2), Little(bytes, 8, 2));
  message.destination = TextAt(bytes, Little(bytes, 14, 2), Little(bytes, 12, 2));
  message.code = Little(bytes, 18, 4);
  message.messageId = Little(bytes, 28, 4);
  const uint32_t count = Little(bytes, 22, 2);
  size_t table = Little(bytes, 24, 2);
  size_t data = Little(bytes, 26, 2);
  // Lengths sit in a table of four-byte entries while the values lie back to back, so each length
  // also moves data to the next value.
  for (uint32_t i = 0; i < count; ++i) {
    const size_t length = Little(bytes, table + 4 * i, 4);
    if (data + length > bytes.size()) break;
    message.params.emplace_back(reinterpret_cast<const char*>(bytes.data() + data), length);
    data += length;
  }
  // Moved last, because every field above is read from these bytes.
  message.bytes = std::move(bytes);
  return message;
}

}  // namespace

IpcLog ReadIpcLog(const std::filesystem::path& path) {
  IpcLog log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "enqueue") {
      std::string hex;
      words >> hex;
      log.messages.push_back(Decode(FromHex(hex)));
    } else if (kind == "enqueue2") {
      // This form has one more word before the hex, read only to step over it.
      std::string flag, hex;
      words >> flag >> hex;
      log.messages.push_back(Decode(FromHex(hex)));
    } else if (kind == "timeout") {
      std::string destination;
      uint32_t value = 0;
      words >> destination >> value;
      log.timeouts.emplace_back(destination, value);
    }
  }
  return log;
}

}  // namespace testing_support
