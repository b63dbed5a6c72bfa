// The nodes registered in this process, and the guarantee DeleteSvcNode
// gives: once a node is removed, no callback for it runs any more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/ipc_abi.h"

namespace wtlipc_nats {

class NodeRegistry {
 public:
  // A non-zero id, or 0 when the name is already registered.
  uint32_t Add(const std::string& name, void* context, NodeCallbackFn callback);
  // Stops new callbacks for the node; its id, or nothing for an unknown name.
  std::optional<uint32_t> Detach(const std::string& name);
  // Waits until no callback of a detached node runs on another thread, then
  // forgets it. A callback of the node itself on this thread does not count.
  void WaitAndForget(uint32_t id);
  std::optional<uint32_t> IdOf(const std::string& name) const;
  std::vector<uint32_t> Ids() const;

  // Calls the node's callback unless it is gone; false then, and the
  // message stays the caller's.
  bool Call(uint32_t id, void* message, uint32_t value);

 private:
  struct Entry {
    std::string name;
    void* context = nullptr;
    NodeCallbackFn callback = nullptr;
    int busy = 0;
    bool detached = false;
  };
  int BusyOnThisThread(uint32_t id) const;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<uint32_t, Entry> nodes_;
  uint32_t nextId_ = 1;
};

}  // namespace wtlipc_nats
