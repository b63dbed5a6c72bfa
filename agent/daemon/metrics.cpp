/*
 * Counts audited commands and restarts, and renders them with a sample of the bases as metrics in
 * the Prometheus text format. Audited and Restarted add to the counters as things happen; Render
 * reads these and takes the state, last exit and queue length of each base from the sample it is
 * given. Command counters are relaxed atomics, so counting never waits for a Render, while the
 * restart map has a lock. A Render during a command may therefore show its count but not yet its
 * duration.
 */
#include "daemon/metrics.h"

#include <cstdio>

#include "protocol/svcmgr.h"

namespace agent {
namespace {

// The position here is the first index of commands_, durations_ and durationMsSum_. "other" must
// stay last, because CommandIndex falls back to the last entry.
constexpr std::array<const char*, 5> kCommandNames = {"start", "stop", "status", "list", "other"};

size_t CommandIndex(std::string_view command) {
  for (size_t i = 0; i + 1 < kCommandNames.size(); ++i) {
    if (command == kCommandNames[i]) return i;
  }
  return kCommandNames.size() - 1;
}

// A base that could not be started or stopped counts as failed, and so does kReturnNotPermitted; a
// code not named here counts as refused.
const char* Outcome(uint32_t code) {
  switch (code) {
    case protocol::kReturnDone:
      return "done";
    case protocol::kReturnStartFailed:
    case protocol::kReturnStopFailed:
    case protocol::kReturnNotPermitted:
      return "failed";
    default:
      return "refused";
  }
}

struct Refusal {
  uint32_t code;
  const char* reason;
};
// Render uses these codes directly as indexes into commands_, so each must be below kCodes - 1,
// the slot that larger codes share. Refusals in that shared slot appear under no reason.
constexpr std::array<Refusal, 5> kRefusals = {
    {{protocol::kReturnNotAuthenticated, "not_authenticated"},
     {protocol::kReturnNotAllowed, "not_allowed"},
     {protocol::kReturnExpired, "expired"},
     {protocol::kReturnBusy, "busy"},
     {protocol::kReturnMalformed, "malformed"}}};

void Help(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// %g drops trailing zeros, so a bound of 0.5 is written "0.5" and not "0.500000".
std::string Seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string BaseLabel(const std::string& name) { return "base=\"" + EscapedLabel(name) + "\""; }

}  // namespace

// Escapes in a single pass, so a backslash added for a quote is not escaped again: a"b becomes
// a\"b. Other bytes pass unchanged.
std::string EscapedLabel(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void Metrics::Audited(const AuditEntry& entry) {
  const size_t command = CommandIndex(entry.command);
  // Codes from kCodes - 1 upwards share the last slot, which keeps the index in range whatever the
  // return code.
  const size_t code = entry.returnCode < kCodes - 1 ? entry.returnCode : kCodes - 1;
  commands_[command][code].fetch_add(1, std::memory_order_relaxed);
  size_t bucket = 0;
  // A duration equal to a bound belongs to that bucket, as "le" (less or equal) demands: with a
  // bound of 0.5, 500 ms stays and 501 ms moves on. Past the last bound the index is
  // kBuckets.size(), the +Inf slot, so durations_ needs one slot more than there are bounds.
  while (bucket < kBuckets.size() &&
         static_cast<double>(entry.durationMs) / 1000.0 > kBuckets[bucket]) {
    ++bucket;
  }
  durations_[command][bucket].fetch_add(1, std::memory_order_relaxed);
  durationMsSum_[command].fetch_add(entry.durationMs, std::memory_order_relaxed);
}

void Metrics::Restarted(const std::string& base, uint32_t tries) {
  std::lock_guard hold(restartsLock_);
  restarts_[base] += tries;
}

std::string Metrics::Render(const AgentSample& sample) const {
  std::string out;
  Help(out, "talven_agent_commands_total", "counter",
       "Commands answered, by command, outcome (done, failed, refused) and return code.");
  for (size_t command = 0; command < kCommands; ++command) {
    for (size_t code = 0; code < kCodes; ++code) {
      const uint64_t count = commands_[command][code].load(std::memory_order_relaxed);
      // Combinations never seen are left out, so a series first appears with its first command.
      // The refusal counters below are written even at 0.
      if (count == 0) continue;
      const bool other = code == kCodes - 1;
      out += std::string("talven_agent_commands_total{command=\"") + kCommandNames[command] +
             "\",outcome=\"" + (other ? "refused" : Outcome(static_cast<uint32_t>(code))) +
             "\",code=\"" + (other ? "other" : std::to_string(code)) + "\"} " +
             std::to_string(count) + "\n";
    }
  }
  Help(out, "talven_agent_refusals_total", "counter", "Commands refused, by reason.");
  for (const Refusal& refusal : kRefusals) {
    uint64_t count = 0;
    for (size_t command = 0; command < kCommands; ++command) {
      count += commands_[command][refusal.code].load(std::memory_order_relaxed);
    }
    out += std::string("talven_agent_refusals_total{reason=\"") + refusal.reason + "\"} " +
           std::to_string(count) + "\n";
  }
  Help(out, "talven_agent_command_duration_seconds", "histogram",
       "Time from a command's arrival to its reply, by command.");
  for (size_t command = 0; command < kCommands; ++command) {
    const std::string label = std::string("command=\"") + kCommandNames[command] + "\"";
    // Audited adds a command to one bucket only, while the format wants each bucket to include the
    // smaller ones: stored 2, 1, 0 is written as 2, 3, 3.
    uint64_t cumulative = 0;
    for (size_t bucket = 0; bucket <= kBuckets.size(); ++bucket) {
      cumulative += durations_[command][bucket].load(std::memory_order_relaxed);
      const std::string bound = bucket < kBuckets.size() ? Seconds(kBuckets[bucket]) : "+Inf";
      out += "talven_agent_command_duration_seconds_bucket{" + label + ",le=\"" + bound + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    const double sum =
        static_cast<double>(durationMsSum_[command].load(std::memory_order_relaxed)) / 1000.0;
    out += "talven_agent_command_duration_seconds_sum{" + label + "} " + Seconds(sum) + "\n";
    // Reuses the +Inf total instead of reading a counter again, so the two agree even when
    // commands arrive during rendering.
    out += "talven_agent_command_duration_seconds_count{" + label + "} " +
           std::to_string(cumulative) + "\n";
  }

  Help(out, "talven_agent_base_state", "gauge",
       "1 for the state each base is in (stopped, running, partial), else 0.");
  for (const BaseSample& base : sample.bases) {
    // A base without a status gets no state series at all, rather than being shown as stopped.
    if (!base.status) continue;
    const BaseState state = base.status->state;
    // All three states are written each time, so the state a base has left drops to 0 instead of
    // keeping its old 1.
    for (const auto& [value, name] :
         {std::pair{BaseState::Stopped, "stopped"}, std::pair{BaseState::Running, "running"},
          std::pair{BaseState::Partial, "partial"}}) {
      out += "talven_agent_base_state{" + BaseLabel(base.name) + ",state=\"" + name + "\"} " +
             (state == value ? "1" : "0") + "\n";
    }
  }
  Help(out, "talven_agent_base_restarts_total", "counter",
       "Restarts the agent tried for each base since it started.");
  {
    // Held only while the map is read. The sample decides which bases are shown: one never
    // restarted gets 0, and one no longer sampled keeps its count in the map but is not written.
    std::lock_guard hold(restartsLock_);
    for (const BaseSample& base : sample.bases) {
      const auto found = restarts_.find(base.name);
      out += "talven_agent_base_restarts_total{" + BaseLabel(base.name) + "} " +
             std::to_string(found == restarts_.end() ? 0 : found->second) + "\n";
    }
  }
  Help(out, "talven_agent_base_last_exit_code", "gauge",
       "How a base's process last ended: its exit status (0 when a signal ended it).");
  for (const BaseSample& base : sample.bases) {
    if (!base.status || !base.status->lastExit) continue;
    // code holds the exit status or the signal number, as signaled tells. An exit with status 3
    // gives 3 here and 0 in the signal metric below; an end by signal 9 gives 0 here and 9 there.
    const LastExit& exit = *base.status->lastExit;
    out += "talven_agent_base_last_exit_code{" + BaseLabel(base.name) + "} " +
           std::to_string(exit.signaled ? 0 : exit.code) + "\n";
  }
  Help(out, "talven_agent_base_last_exit_signal", "gauge",
       "The signal that last ended a base's process (0 when it exited).");
  for (const BaseSample& base : sample.bases) {
    if (!base.status || !base.status->lastExit) continue;
    const LastExit& exit = *base.status->lastExit;
    out += "talven_agent_base_last_exit_signal{" + BaseLabel(base.name) + "} " +
           std::to_string(exit.signaled ? exit.code : 0) + "\n";
  }
  Help(out, "talven_agent_base_last_exit_timestamp_seconds", "gauge",
       "When a base's process last ended, in seconds since 1970.");
  for (const BaseSample& base : sample.bases) {
    if (!base.status || !base.status->lastExit) continue;
    out += "talven_agent_base_last_exit_timestamp_seconds{" + BaseLabel(base.name) + "} " +
           std::to_string(base.status->lastExit->when) + "\n";
  }
  Help(out, "talven_agent_base_queue_length", "gauge", "Commands waiting for each base.");
  for (const BaseSample& base : sample.bases) {
    out += "talven_agent_base_queue_length{" + BaseLabel(base.name) + "} " +
           std::to_string(base.waiting) + "\n";
  }
  // Without a figure the whole metric is left out, so an unknown number is not mistaken for 0.
  if (sample.dropped) {
    Help(out, "talven_agent_messaging_dropped_messages_total", "counter",
         "Messages the messaging library dropped: malformed, or beyond a node's buffer.");
    out +=
        "talven_agent_messaging_dropped_messages_total " + std::to_string(*sample.dropped) + "\n";
  }
  return out;
}

}  // namespace agent
