// Message memory of the library: every block handed out is remembered with
// its size, so that a block handed back can be checked against its real size
// and leaks, double and foreign frees can be counted instead of crashing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace scriptable {

class MessageBlocks {
 public:
  // Null when the memory is exhausted.
  void* Allocate(uint32_t size);
  // False, and nothing freed, when the block is not a live block of ours.
  bool Free(void* block);
  std::optional<uint32_t> SizeOf(const void* block) const;

  uint32_t Outstanding() const;
  uint32_t AllocatedSinceReset() const;
  uint32_t ForeignFrees() const;
  void ResetCounters();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const void*, uint32_t> sizes_;
  uint32_t allocated_ = 0;
  uint32_t foreignFrees_ = 0;
};

// The process-wide blocks. Never destroyed, so that threads still running at
// process exit find it intact.
MessageBlocks& Blocks();

struct FreeBlock {
  void operator()(void* block) const { Blocks().Free(block); }
};

// A message block owned by the library until it is handed to a callback.
using MessagePtr = std::unique_ptr<void, FreeBlock>;

}  // namespace scriptable
