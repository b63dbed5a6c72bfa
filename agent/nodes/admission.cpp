/*
 * Admit takes a place under both bounds or tallies the refusal, and Release gives the place back,
 * all under one lock.
 */
#include "nodes/admission.h"

namespace agent {

bool Admission::Admit(const std::string& source) {
  std::lock_guard hold(lock_);
  size_t& mine = bySource_[source];
  if (inFlight_ < total_ && mine < perSource_) {
    ++inFlight_;
    ++mine;
    return true;
  }
  // The lookup above created this entry; left in place, refused sources would grow the map.
  if (mine == 0) bySource_.erase(source);
  refused_.Add(source);
  return false;
}

void Admission::Release(const std::string& source) {
  std::lock_guard hold(lock_);
  const auto found = bySource_.find(source);
  // An unknown source changes nothing, so inFlight_ stays the sum of the entries.
  if (found == bySource_.end()) return;
  --inFlight_;
  if (--found->second == 0) bySource_.erase(found);
}

size_t Admission::InFlight() const {
  std::lock_guard hold(lock_);
  return inFlight_;
}

std::optional<SourceTally::Summary> Admission::TakeRefusals() {
  std::lock_guard hold(lock_);
  return refused_.Take();
}

}  // namespace agent
