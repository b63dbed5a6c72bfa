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

namespace agent {

class Admission {
 public:
  Admission(size_t total, size_t perSource) : total_(total), perSource_(perSource) {}

  // Takes a place for `source`; false (counted) when none is free.
  bool Admit(const std::string& source);
  // Gives back a place `source` took.
  void Release(const std::string& source);
  size_t InFlight() const;

  struct Refusals {
    uint64_t count = 0;
    size_t sources = 0;
    std::string topSource;
    uint64_t topCount = 0;
  };
  // What was refused since the last call; nothing when nothing was.
  std::optional<Refusals> TakeRefusals();

 private:
  // Sources are named by the sender and may be many: beyond this many
  // distinct ones, refusals are counted under one name.
  static constexpr size_t kMaxCountedSources = 1024;

  const size_t total_;
  const size_t perSource_;
  mutable std::mutex lock_;
  size_t inFlight_ = 0;
  std::map<std::string, size_t, std::less<>> bySource_;
  std::map<std::string, uint64_t, std::less<>> refused_;
  uint64_t refusedCount_ = 0;
};

}  // namespace agent
