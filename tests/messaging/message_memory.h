// Test support: message memory without a messaging library. Installs a
// counting malloc-based allocator in the entry table for the lifetime of the
// object and puts the previous entries back afterwards.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "messaging/ipc_binding.h"

namespace messaging::testing {

class MessageMemory {
 public:
  MessageMemory() : savedAllocate_(Ipc().AllocateMessage), savedFree_(Ipc().FreeMessage) {
    allocations_ = 0;
    refuse_ = false;
    Ipc().AllocateMessage = &Allocate;
    Ipc().FreeMessage = &Free;
  }
  ~MessageMemory() {
    Ipc().AllocateMessage = savedAllocate_;
    Ipc().FreeMessage = savedFree_;
  }
  MessageMemory(const MessageMemory&) = delete;
  MessageMemory& operator=(const MessageMemory&) = delete;

  // Every later allocation fails.
  void Refuse() { refuse_ = true; }
  int Allocations() const { return allocations_; }

 private:
  static void* TALVEN_WINAPI Allocate(uint32_t size) {
    ++allocations_;
    return refuse_ ? nullptr : std::malloc(size);
  }
  static void TALVEN_WINAPI Free(void* message) { std::free(message); }

  static inline int allocations_ = 0;
  static inline bool refuse_ = false;
  AllocateMessageFn savedAllocate_;
  FreeMessageFn savedFree_;
};

struct MessageDeleter {
  void operator()(void* message) const { IpcFreeMessage(message); }
};
// A built message, freed through the entry table.
using Message = std::unique_ptr<void, MessageDeleter>;

}  // namespace messaging::testing
