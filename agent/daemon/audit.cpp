/*
 * Formats the agent's log lines, writes them to standard error and hands audited commands to one
 * process-wide sink. WriteAudit tells the sink, then writes the line; AuditRepeats::Log tells it
 * too, but writes only the first refusal of a kind and tallies the rest until a later Log or Flush
 * sums them up. Lines go out through LogLine, whose lock is taken last, after that of
 * AuditRepeats.
 */
#include "daemon/audit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "config/authorization.h"
#include "protocol/svcmgr.h"

namespace agent {
namespace {

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

// The release store in SetAuditSink pairs with the acquire load in NoteAudit, so a thread that
// sees the pointer also sees the sink fully built.
std::atomic<AuditSink*>& CurrentSink() {
  static std::atomic<AuditSink*> sink{nullptr};
  return sink;
}

}  // namespace

void SetAuditSink(AuditSink* sink) { CurrentSink().store(sink, std::memory_order_release); }

void NoteAudit(const AuditEntry& entry) {
  if (AuditSink* sink = CurrentSink().load(std::memory_order_acquire)) sink->Audited(entry);
}

void WriteAudit(const AuditEntry& entry) {
  NoteAudit(entry);
  LogLine(AuditLine(entry));
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis % 1000));
  return text;
}

std::string Quoted(std::string_view text, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  // The limit counts input bytes, not output: an escaped byte takes four characters, so 300 bytes
  // can grow to 1200.
  const size_t shown = text.size() > limit ? limit : text.size();
  for (size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      quoted += static_cast<char>(c);
    } else {
      quoted += "\\x";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 15];
    }
  }
  if (shown < text.size()) quoted += "...";
  return quoted + "\"";
}

std::string AuditLine(const AuditEntry& entry) {
  std::string line = UtcTimestamp() + " svcagentd: audit from=" + Quoted(entry.requester);
  if (!entry.auth.empty()) line += " by=" + Quoted(entry.by) + " auth=" + entry.auth;
  line += " command=" + entry.command + " base=" + Quoted(entry.base) +
          " rc=" + std::to_string(entry.returnCode) + " ms=" + std::to_string(entry.durationMs);
  if (!entry.error.empty()) line += " error=" + Quoted(entry.error);
  return line;
}

void AuditRepeats::Log(const AuditEntry& entry) {
  NoteAudit(entry);
  const auto now = std::chrono::steady_clock::now();
  // Signatures refused for different reasons are different kinds: a flood of
  // replays must not hide an unsigned command.
  const bool signature =
      entry.returnCode == protocol::kReturnNotAuthenticated && !entry.auth.empty();
  const Key key{signature ? entry.command + " auth=" + entry.auth : entry.command,
                entry.returnCode};
  std::lock_guard hold(lock_);
  const auto found = kinds_.find(key);
  // Repeats do not extend the period. With 60 s and no Flush between, refusals at 0, 10 and 20 s
  // give one line and two counted; one at 70 s writes the summary, then its own line, and starts a
  // new period.
  if (found != kinds_.end() && now - found->second.started < period_) {
    found->second.repeats.Add(entry.requester);
    return;
  }
  if (found != kinds_.end()) {
    Summarise(key, found->second);
    // emplace leaves an existing key as it is, so the old entry must go first.
    kinds_.erase(found);
  }
  kinds_.emplace(key, Kind{now, {}});
  LogLine(AuditLine(entry));  // told to the sink above
}

// Log sums up a kind only when it comes again; one that has stopped gets its summary from here.
void AuditRepeats::Flush(bool all) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard hold(lock_);
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    if (!all && now - it->second.started < period_) {
      ++it;
      continue;
    }
    Summarise(it->first, it->second);
    it = kinds_.erase(it);
  }
}

// The caller holds lock_. The seconds told run until now, so they can exceed the period when the
// summary comes late.
void AuditRepeats::Summarise(const Key& key, Kind& kind) {
  const std::optional<SourceTally::Summary> repeats = kind.repeats.Take();
  if (!repeats) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - kind.started);
  LogLine(UtcTimestamp() + " svcagentd: audit repeated command=" + key.first +
          " rc=" + std::to_string(key.second) + " count=" + std::to_string(repeats->count) +
          " in " + std::to_string(seconds.count()) + " s, " + SourceTally::Describe(*repeats));
}

void LogLine(const std::string& text) {
  const std::string line = text + "\n";
  std::lock_guard hold(OutputLock());
  size_t done = 0;
  // write may take only part of the line; the lock is held until the rest has followed.
  while (done < line.size()) {
    const ssize_t written = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

void LogNote(const std::string& text) { LogLine(UtcTimestamp() + " svcagentd: " + text); }

}  // namespace agent
