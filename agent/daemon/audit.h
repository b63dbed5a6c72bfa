// The agent's lines on standard error: one audit line per command, start-up
// and reload notes, and errors. Each line is written whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/source_tally.h"

namespace agent {

struct AuditEntry {
  std::string requester;  // the requesting node as the library names it
  std::string command;    // "start", "stop", "status" or the code in hex
  std::string base;       // as received, possibly malformed
  uint32_t returnCode = 0;
  uint64_t durationMs = 0;
  std::string error;  // the backend's reason, if any
  // Who signed the request: the key's name ("-" when none is verified) and
  // the signature's status ("verified", "unsigned", ...); empty: not told.
  std::string by;
  std::string auth;
};

// "2026-12-16T17:40:00.123Z"
std::string UtcTimestamp();
// Printable and quoted: '"', '\\' and bytes outside 0x20-0x7E become \xHH;
// longer texts are cut at `limit` bytes and end in "...".
std::string Quoted(std::string_view text, size_t limit = 300);

// "<time> svcagentd: audit from=... [by=... auth=...] command=... base=...
// rc=... ms=..."
std::string AuditLine(const AuditEntry& entry);

// Told of every audited command, refusals summed up in a repeat line
// included: the one place commands are counted (the metrics).
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void Audited(const AuditEntry& entry) = 0;
};
// The sink for this process (null: none); it must outlive every command.
void SetAuditSink(AuditSink* sink);
// Tells the sink of `entry` and writes its audit line.
void WriteAudit(const AuditEntry& entry);
// Tells the sink only (a refusal whose line a summary stands for).
void NoteAudit(const AuditEntry& entry);

// Refused requests of one kind (command and return code) within a period:
// the first is written whole, the others only counted with their requesters
// and summed up in one line when the period ends, so that a flood of bad
// requests cannot flood the journal. Thread-safe.
class AuditRepeats {
 public:
  explicit AuditRepeats(std::chrono::milliseconds period) : period_(period) {}
  void Log(const AuditEntry& entry);
  // Sums up every kind whose period ended (`all`: every kind).
  void Flush(bool all = false);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point started;
    SourceTally repeats;
  };
  using Key = std::pair<std::string, uint32_t>;
  static void Summarise(const Key& key, Kind& kind);

  const std::chrono::milliseconds period_;
  std::mutex lock_;
  std::map<Key, Kind> kinds_;
};

// Writes one line (a line feed is added) to standard error, never interleaved.
void LogLine(const std::string& text);
// "<time> svcagentd: <text>"
void LogNote(const std::string& text);

}  // namespace agent
