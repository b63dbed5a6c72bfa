/*
 * Turns a configured list of bases into entries with their own queues, and exchanges that list
 * while commands keep arriving. Apply first builds whatever can fail, then moves the slots that
 * stay from bases_ into a new map, so that what is left behind is what was removed. Removed
 * entries wait in retired_ with closed queues until ReleaseFinished or Drain lets them go. One
 * mutex guards both containers; those two wait for threads only after releasing it.
 */
#include "nodes/base_registry.h"

#include <system_error>

namespace agent {

BaseRegistry::BaseRegistry(BackendFactory factory) : factory_(std::move(factory)) {}

BaseRegistry::~BaseRegistry() { Drain(); }

std::string BaseRegistry::Apply(const std::vector<BaseConfig>& bases, ReloadSummary* summary) {
  ReloadSummary local;
  ReloadSummary& report = summary ? *summary : local;
  // Every backend and every new base's queue first, so that a failure
  // changes nothing.
  std::map<std::string, std::unique_ptr<Backend>> built;
  std::map<std::string, std::shared_ptr<BaseEntry>> added;
  {
    std::lock_guard hold(lock_);
    for (const BaseConfig& base : bases) {
      const auto found = bases_.find(base.name);
      // Unchanged: nothing goes into built, so the second pass moves its slot over as it is.
      if (found != bases_.end() && found->second.config == base) continue;
      std::string error;
      std::unique_ptr<Backend> backend = factory_(base, error);
      // Returning here drops built and added while bases_ is still untouched. An empty error is
      // replaced by a text, since an empty return means success.
      if (!backend) return error.empty() ? "base " + base.name + ": no backend" : error;
      if (found != bases_.end()) {
        built[base.name] = std::move(backend);
        continue;
      }
      try {
        added[base.name] = std::make_shared<BaseEntry>(std::move(backend));
      } catch (const std::system_error& failure) {
        return "base " + base.name + ": cannot start its thread (" +
               std::to_string(added.size() + bases_.size()) + " bases have one): " + failure.what();
      }
    }
  }
  std::map<std::string, Slot> next;
  std::lock_guard hold(lock_);
  for (const BaseConfig& base : bases) {
    auto found = bases_.find(base.name);
    if (found == bases_.end()) {
      next[base.name] = {base, std::move(added[base.name])};
      report.added.push_back(base.name);
      continue;
    }
    // The entry moves with its queue and thread, so commands already queued survive a changed
    // configuration.
    Slot slot = std::move(found->second);
    bases_.erase(found);
    if (auto fresh = built.find(base.name); fresh != built.end()) {
      // In line with the base's commands: the old backend finishes first.
      auto backend = std::make_shared<std::unique_ptr<Backend>>(std::move(fresh->second));
      BaseEntry* entry = slot.entry.get();
      // Jobs queued earlier still use the old backend, later ones the new.
      entry->queue.Post([entry, backend] { entry->backend = std::move(*backend); });
      slot.config = base;
      report.changed.push_back(base.name);
    }
    next[base.name] = std::move(slot);
  }
  // With a and b served and a new list of b and c, only a is left here.
  for (auto& [name, slot] : bases_) {
    slot.entry->queue.Close();
    retired_.push_back(std::move(slot.entry));
    report.removed.push_back(name);
  }
  bases_ = std::move(next);
  return {};
}

size_t BaseRegistry::ReleaseFinished() {
  std::vector<std::shared_ptr<BaseEntry>> finished;
  {
    std::lock_guard hold(lock_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->queue.Finished()) {
        finished.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: each waits for its thread, which is ending.
  const size_t count = finished.size();
  // An entry that a caller still holds from Find or Entries lives on; its last holder then does
  // the waiting.
  finished.clear();
  return count;
}

std::shared_ptr<BaseEntry> BaseRegistry::Find(const std::string& name) const {
  std::lock_guard hold(lock_);
  const auto found = bases_.find(name);
  return found == bases_.end() ? nullptr : found->second.entry;
}

size_t BaseRegistry::Size() const {
  std::lock_guard hold(lock_);
  return bases_.size();
}

std::vector<std::pair<std::string, std::shared_ptr<BaseEntry>>> BaseRegistry::Entries() const {
  std::lock_guard hold(lock_);
  std::vector<std::pair<std::string, std::shared_ptr<BaseEntry>>> entries;
  entries.reserve(bases_.size());
  for (const auto& [name, slot] : bases_) entries.emplace_back(name, slot.entry);
  return entries;
}

void BaseRegistry::Drain() {
  std::vector<std::shared_ptr<BaseEntry>> entries;
  {
    std::lock_guard hold(lock_);
    // With both containers emptied, a second call, such as the destructor's, finds nothing left to
    // wait for.
    for (auto& [name, slot] : bases_) entries.push_back(std::move(slot.entry));
    bases_.clear();
    for (auto& entry : retired_) entries.push_back(std::move(entry));
    retired_.clear();
  }
  // Closed first, so that all queues finish side by side; destroying an
  // entry then waits for its thread.
  for (auto& entry : entries) entry->queue.Close();
  entries.clear();
}

}  // namespace agent
