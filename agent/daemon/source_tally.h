// Counts of events by source, for one summary line instead of a line each:
// how many, from how many sources, and which source had most. Sources are
// named by senders and may be many: beyond a bound of distinct ones they are
// counted under one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace agent {

class SourceTally {
 public:
  struct Summary {
    uint64_t count = 0;
    size_t sources = 0;
    std::string topSource;
    uint64_t topCount = 0;
  };

  void Add(const std::string& source);
  // What was counted since the last call; nothing when nothing was.
  std::optional<Summary> Take();
  // "from 3 sources, most from "X" (12)"
  static std::string Describe(const Summary& summary);

 private:
  static constexpr size_t kMaxSources = 1024;

  std::map<std::string, uint64_t, std::less<>> bySource_;
  uint64_t count_ = 0;
};

}  // namespace agent
