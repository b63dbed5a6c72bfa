// The log of the scripted mode: one line per message handed to the library
// and per time-out asked for, written at once so that it is complete however
// the process ends. Lines end in a bare line feed on every platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace scriptable {

// "enqueue <hex>" for EnqueueMessage, "enqueue2 <flag> <hex>" for
// EnqueueMessage2: every byte of the message as two lower-case hex digits,
// or "-" when there are none (a null or foreign pointer).
std::string EnqueueLine(bool second, uint32_t flag, std::span<const uint8_t> bytes);
// "timeout <destination> <time-out handed in>".
std::string TimeoutLine(std::string_view destination, uint32_t timeout);

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Closes the current log; starts a new, empty one at `path` unless empty.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  void Write(const std::string& line);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace scriptable
