// Reads the scriptable messaging library's log: every message the program
// handed over, byte for byte, and every time-out it asked about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct LoggedMessage {
  std::vector<uint8_t> bytes;
  uint16_t type = 0;
  uint32_t code = 0;
  uint32_t messageId = 0;
  std::string source;
  std::string destination;
  std::vector<std::string> params;  // raw bytes, zero bytes included
};

struct IpcLog {
  std::vector<LoggedMessage> messages;                     // "enqueue" lines, in order
  std::vector<std::pair<std::string, uint32_t>> timeouts;  // "timeout" lines
};

// Decodes the messages independently of the programs' own code.
IpcLog ReadIpcLog(const std::filesystem::path& path);

}  // namespace testing_support
