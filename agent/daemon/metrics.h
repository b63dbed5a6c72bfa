// The agent's metrics in Prometheus' text format. Commands are counted from
// their audit records (AuditSink) and restarts from the supervisor's looks
// (SupervisionSink), nowhere else; what holds at the moment (the bases'
// states, their queues, the library's drops) is read when scraped.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/backend.h"
#include "daemon/audit.h"
#include "nodes/supervisor.h"

namespace agent {

// One base as a scrape finds it.
struct BaseSample {
  std::string name;
  std::optional<BaseStatus> status;  // none: its queue did not answer in time
  size_t waiting = 0;                // commands queued for it
};

struct AgentSample {
  std::vector<BaseSample> bases;
  std::optional<uint32_t> dropped;  // none: the library does not tell
};

// A label value as the text format writes it: '\\', '"' and line feeds
// escaped.
std::string EscapedLabel(std::string_view value);

class Metrics final : public AuditSink, public SupervisionSink {
 public:
  // Upper bounds of the duration histogram's buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,   1,    2.5,   5,    10};

  void Audited(const AuditEntry& entry) override;
  void Restarted(const std::string& base, uint32_t tries) override;
  std::string Render(const AgentSample& sample) const;

 private:
  // start, stop, status, list, and any other code.
  static constexpr size_t kCommands = 5;
  // Return codes 0 to 10 and any other.
  static constexpr size_t kCodes = 12;

  std::array<std::array<std::atomic<uint64_t>, kCodes>, kCommands> commands_{};
  // Per bucket, not cumulative; the last one is +Inf.
  std::array<std::array<std::atomic<uint64_t>, kBuckets.size() + 1>, kCommands> durations_{};
  std::array<std::atomic<uint64_t>, kCommands> durationMsSum_{};
  mutable std::mutex restartsLock_;
  std::map<std::string, uint64_t, std::less<>> restarts_;
};

}  // namespace agent
