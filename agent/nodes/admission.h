// Places for work in flight, bounded in all and per source, so that a flood
// from one source can neither grow the agent without bound nor take every
// place from the others. What it refuses is counted, by source, for a
// summary line instead of one line per refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/source_tally.h"

namespace agent {

class Admission {
 public:
  Admission(size_t total, size_t perSource) : total_(total), perSource_(perSource) {}

  // Takes a place for `source`; false (counted) when none is free.
  bool Admit(const std::string& source);
  // Gives back a place `source` took.
  void Release(const std::string& source);
  size_t InFlight() const;

  // What was refused since the last call; nothing when nothing was.
  std::optional<SourceTally::Summary> TakeRefusals();

 private:
  const size_t total_;
  const size_t perSource_;
  mutable std::mutex lock_;
  size_t inFlight_ = 0;
  std::map<std::string, size_t, std::less<>> bySource_;
  SourceTally refused_;
};

}  // namespace agent
