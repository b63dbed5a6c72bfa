/*
 * Counts events per source between two calls of Take, which sums them up and starts afresh.
 */
#include "daemon/source_tally.h"

#include "daemon/audit.h"

namespace agent {

void SourceTally::Add(const std::string& source) {
  ++count_;
  // With 1024 names held, a known source still counts under its own name and a new one under
  // "(others)", so the map never exceeds 1025 entries.
  const bool named = bySource_.size() < kMaxSources || bySource_.count(source) != 0;
  ++bySource_[named ? source : std::string("(others)")];
}

std::optional<SourceTally::Summary> SourceTally::Take() {
  if (count_ == 0) return std::nullopt;
  Summary summary;
  summary.count = count_;
  summary.sources = bySource_.size();
  for (const auto& [source, count] : bySource_) {
    // On a tie the first name in map order stays.
    if (count > summary.topCount) {
      summary.topSource = source;
      summary.topCount = count;
    }
  }
  bySource_.clear();
  count_ = 0;
  return summary;
}

std::string SourceTally::Describe(const Summary& summary) {
  return "from " + std::to_string(summary.sources) + " sources, most from " +
         Quoted(summary.topSource) + " (" + std::to_string(summary.topCount) + ")";
}

}  // namespace agent
