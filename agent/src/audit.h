// The agent's lines on standard error: one audit line per command, start-up
// and reload notes, and errors. Each line is written whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

struct AuditEntry {
  std::string requester;  // the requesting node as the library names it
  std::string command;    // "start", "stop", "status" or the code in hex
  std::string base;       // as received, possibly malformed
  uint32_t returnCode = 0;
  uint64_t durationMs = 0;
  std::string error;  // the backend's reason, if any
};

// "2026-12-16T17:40:00.123Z"
std::string UtcTimestamp();
// Printable and quoted: '"', '\\' and bytes outside 0x20-0x7E become \xHH;
// longer texts are cut at `limit` bytes and end in "...".
std::string Quoted(std::string_view text, size_t limit = 300);

// "<time> svcagentd: audit from=... command=... base=... rc=... ms=..."
std::string AuditLine(const AuditEntry& entry);

// Writes one line (a line feed is added) to standard error, never interleaved.
void LogLine(const std::string& text);
// "<time> svcagentd: <text>"
void LogNote(const std::string& text);

}  // namespace agent
