/*
 * Counts the places in use, in all and per source, under one mutex: each successful Admit needs
 * one Release with the same source, while refusals add up until TakeRefusals hands them over and
 * starts afresh.
 */
#include "admission.h"

namespace agent {

bool Admission::Admit(const std::string& source) {
  std::lock_guard hold(lock_);
  size_t& mine = bySource_[source];
  if (inFlight_ < total_ && mine < perSource_) {
    ++inFlight_;
    ++mine;
    return true;
  }
  // The lookup above inserted a zero entry; left there, refused sources would pile up in the map.
  if (mine == 0) bySource_.erase(source);
  ++refusedCount_;
  // With 1024 names held, a new one counts under "(others)", itself at most the 1025th entry.
  const bool counted = refused_.size() < kMaxCountedSources || refused_.count(source) != 0;
  ++refused_[counted ? source : std::string("(others)")];
  return false;
}

void Admission::Release(const std::string& source) {
  std::lock_guard hold(lock_);
  const auto found = bySource_.find(source);
  if (found == bySource_.end()) return;
  --inFlight_;
  if (--found->second == 0) bySource_.erase(found);
}

size_t Admission::InFlight() const {
  std::lock_guard hold(lock_);
  return inFlight_;
}

std::optional<Admission::Refusals> Admission::TakeRefusals() {
  std::lock_guard hold(lock_);
  if (refusedCount_ == 0) return std::nullopt;
  Refusals refusals;
  refusals.count = refusedCount_;
  refusals.sources = refused_.size();
  for (const auto& [source, count] : refused_) {
    if (count > refusals.topCount) {
      refusals.topSource = source;
      refusals.topCount = count;
    }
  }
  refused_.clear();
  refusedCount_ = 0;
  return refusals;
}

}  // namespace agent
