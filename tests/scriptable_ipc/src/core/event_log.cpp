/*
 * Formats the log lines and writes them to a file that is replaced at each opening. Writing
 * without an open file does nothing, and there is no locking here, so callers must take turns.
 */
#include "event_log.h"

namespace scriptable {

std::string EnqueueLine(bool second, uint32_t flag, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line = second ? "enqueue2 " + std::to_string(flag) + " " : "enqueue ";
  if (bytes.empty()) {
    return line + "-";
  }
  line.reserve(line.size() + 2 * bytes.size());
  for (const uint8_t byte : bytes) {
    // High half first: 0x0A gives "0a".
    line.push_back(kDigits[byte >> 4]);
    line.push_back(kDigits[byte & 0x0F]);
  }
  return line;
}

std::string TimeoutLine(std::string_view destination, uint32_t timeout) {
  return "timeout " + std::string(destination) + " " + std::to_string(timeout);
}

EventLog::~EventLog() { Close(); }

bool EventLog::Open(const std::string& path) {
  Close();
  if (path.empty()) {
    return true;
  }
  // Binary mode keeps Windows from turning the line feed into two characters.
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr;
}

void EventLog::Close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void EventLog::Write(const std::string& line) {
  if (file_ == nullptr) {
    return;
  }
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace scriptable
