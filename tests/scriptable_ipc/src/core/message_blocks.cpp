/*
 * Keeps a table from each live block's address to its requested size, guarded by one mutex. A
 * block enters the table before its caller receives it and leaves before its memory is released,
 * so only addresses found there are freed.
 */
#include "message_blocks.h"

#include <cstdlib>

namespace scriptable {

void* MessageBlocks::Allocate(uint32_t size) {
  // malloc(0) may give null; a block of size 0 still needs an address.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  sizes_.emplace(block, size);
  ++allocated_;
  return block;
}

bool MessageBlocks::Free(void* block) {
  {
    std::lock_guard lock(mutex_);
    // Null is never a key, so freeing it counts as a foreign free too.
    if (sizes_.erase(block) == 0) {
      ++foreignFrees_;
      return false;
    }
  }
  // Must follow the erase: released memory can be handed to another thread at once, whose emplace
  // would then find the old entry and keep its stale size.
  std::free(block);
  return true;
}

std::optional<uint32_t> MessageBlocks::SizeOf(const void* block) const {
  std::lock_guard lock(mutex_);
  const auto found = sizes_.find(block);
  if (found == sizes_.end()) {
    return std::nullopt;
  }
  return found->second;
}

uint32_t MessageBlocks::Outstanding() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(sizes_.size());
}

uint32_t MessageBlocks::AllocatedSinceReset() const {
  std::lock_guard lock(mutex_);
  return allocated_;
}

uint32_t MessageBlocks::ForeignFrees() const {
  std::lock_guard lock(mutex_);
  return foreignFrees_;
}

void MessageBlocks::ResetCounters() {
  std::lock_guard lock(mutex_);
  allocated_ = 0;
  foreignFrees_ = 0;
}

MessageBlocks& Blocks() {
  static auto* blocks = new MessageBlocks();
  return *blocks;
}

}  // namespace scriptable
