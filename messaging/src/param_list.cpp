#include <cstring>
#include <new>

#include "messaging/command.h"

namespace messaging::detail {
namespace {

constexpr uint32_t kGrowthStep = 16;

// Room for 16 * (count / 16 + 1) entries: one slot always stays free.
constexpr uint32_t CapacityFor(uint32_t count) { return kGrowthStep * (count / kGrowthStep + 1); }

// A zero-length copy still gets a buffer of its own, so that a null buffer
// always means an empty (taken or released) slot. Null when out of memory.
void* CopyToHeap(const void* data, uint32_t size) {
  void* copy = std::malloc(size == 0 ? 1 : size);
  if (copy != nullptr && size != 0) std::memcpy(copy, data, size);
  return copy;
}

}  // namespace

// Running out of memory here fails the way new does.
ParamList::ParamList() {
  if (!Resize(kGrowthStep)) throw std::bad_alloc();
}

ParamList::ParamList(const ParamList& other) {
  if (!Resize(CapacityFor(other.count_))) throw std::bad_alloc();
  for (uint32_t i = 0; i < other.count_; ++i) {
    const Entry& source = other.entries_[i];
    void* copy = source.buffer != nullptr ? CopyToHeap(source.buffer, source.size) : nullptr;
    // A copy that could not be allocated leaves an empty slot, never a slot
    // whose size promises bytes that are not there.
    entries_[i] = Entry{copy, copy != nullptr ? source.size : 0};
  }
  count_ = other.count_;
}

ParamList::~ParamList() { FreeBuffers(); }

void ParamList::FreeBuffers() {
  for (uint32_t i = 0; i < count_; ++i) std::free(entries_[i].buffer);
  count_ = 0;
}

// capacity_ is the room the list promises; the array is at least that large.
bool ParamList::Resize(uint32_t capacity) {
  void* resized = std::realloc(entries_.get(), sizeof(Entry) * capacity);
  if (resized == nullptr) return false;
  (void)entries_.release();
  entries_.reset(static_cast<Entry*>(resized));
  capacity_ = capacity;
  return true;
}

bool ParamList::Append(void* buffer, uint32_t size) {
  if (count_ >= kMaxParams) return false;
  if (count_ % kGrowthStep == kGrowthStep - 1 && !Resize(count_ + kGrowthStep + 1)) return false;
  // A slot without a buffer carries no bytes, whatever size came with it.
  entries_[count_] = Entry{buffer, buffer != nullptr ? size : 0};
  ++count_;
  return true;
}

bool ParamList::AppendCopy(const void* data, uint32_t size) {
  if (count_ >= kMaxParams) return false;
  void* copy = CopyToHeap(data, size);
  if (copy == nullptr) return false;
  if (Append(copy, size)) return true;
  std::free(copy);
  return false;
}

void* ParamList::Take(uint32_t index, uint32_t* size) {
  Entry taken{nullptr, 0};
  if (index < count_) std::swap(taken, entries_[index]);
  if (size != nullptr) *size = taken.size;
  return taken.buffer;
}

void ParamList::Release(uint32_t index) {
  if (index >= count_) return;
  std::free(entries_[index].buffer);
  entries_[index] = Entry{nullptr, 0};
}

void ParamList::Clear() {
  FreeBuffers();
  // Shrinking cannot lose entries; should the allocator refuse, the larger
  // array simply stays.
  if (capacity_ != kGrowthStep && !Resize(kGrowthStep)) capacity_ = kGrowthStep;
}

}  // namespace messaging::detail
