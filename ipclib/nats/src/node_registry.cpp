/*
 * Runs node callbacks and lets a node be removed while some are in progress. Call counts a
 * callback as busy, then runs it without the lock; Detach turns new calls away, and WaitAndForget,
 * which must come after it, waits for the count to drop before it erases the entry.
 */
#include "node_registry.h"

#include <algorithm>

namespace wtlipc_nats {
namespace {

// The nodes whose callback this thread is running, innermost last.
thread_local std::vector<uint32_t> callsOnThisThread;

}  // namespace

uint32_t NodeRegistry::Add(const std::string& name, void* context, NodeCallbackFn callback) {
  std::lock_guard lock(mutex_);
  // Detached nodes count too: a name is free again only once WaitAndForget has erased its entry.
  for (const auto& [id, entry] : nodes_) {
    if (entry.name == name) return 0;
  }
  const uint32_t id = nextId_++;
  if (nextId_ == 0) nextId_ = 1;
  nodes_[id] = Entry{name, context, callback, 0, false};
  return id;
}

std::optional<uint32_t> NodeRegistry::Detach(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : nodes_) {
    if (entry.name == name && !entry.detached) {
      entry.detached = true;
      return id;
    }
  }
  return std::nullopt;
}

int NodeRegistry::BusyOnThisThread(uint32_t id) const {
  return static_cast<int>(std::count(callsOnThisThread.begin(), callsOnThisThread.end(), id));
}

void NodeRegistry::WaitAndForget(uint32_t id) {
  const int own = BusyOnThisThread(id);
  std::unique_lock lock(mutex_);
  // With this thread inside one callback of the node and another thread inside a second, busy is 2
  // and own is 1, so the wait ends when the other returns. Waiting for 0 would block this thread
  // on itself.
  idle_.wait(lock, [&] {
    const auto found = nodes_.find(id);
    return found == nodes_.end() || found->second.busy <= own;
  });
  nodes_.erase(id);
}

std::optional<uint32_t> NodeRegistry::IdOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : nodes_) {
    if (entry.name == name && !entry.detached) return id;
  }
  return std::nullopt;
}

std::vector<uint32_t> NodeRegistry::Ids() const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> ids;
  for (const auto& [id, entry] : nodes_) {
    if (!entry.detached) ids.push_back(id);
  }
  return ids;
}

bool NodeRegistry::Call(uint32_t id, void* message, uint32_t value) {
  void* context = nullptr;
  NodeCallbackFn callback = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(id);
    if (found == nodes_.end() || found->second.detached) return false;
    // Raised under the same lock as the detached test, so WaitAndForget sees this call even if
    // Detach comes right after.
    ++found->second.busy;
    context = found->second.context;
    callback = found->second.callback;
  }
  callsOnThisThread.push_back(id);
  callback(context, message, value);
  callsOnThisThread.pop_back();
  {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(id);
    // The callback may have removed its own node, which erases the entry while it still runs.
    if (found != nodes_.end()) --found->second.busy;
  }
  idle_.notify_all();
  return true;
}

}  // namespace wtlipc_nats
