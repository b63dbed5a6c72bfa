/*
 * Copies string-table texts into owned, zero-terminated buffers. The first construction settles
 * the shared module, which later ones reuse unless given their own; each text passes through a
 * fixed stack buffer into an allocation of its exact size.
 */
#include "resources/res_string.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace resources {

std::atomic<int> resourceModuleResolved{0};
std::atomic<platform::ModuleHandle> resourceModule{nullptr};

namespace {

// Size of the load buffer, terminator included.
constexpr int kLoadBufferSize = 256;

}  // namespace

void ResolveResourceModule() {
  resourceModule.store(platform::ProgramModule());
  // Set after the module, so a thread that reads 1 also finds the module stored.
  resourceModuleResolved.store(1);
}

ResString::ResString(uint32_t id, platform::ModuleHandle module) {
  if (resourceModuleResolved.load() == 0) ResolveResourceModule();
  if (module == nullptr) module = resourceModule.load();

  std::array<char, kLoadBufferSize> buffer{};
  const int loaded = platform::LoadResourceString(module, id, buffer.data(), kLoadBufferSize);
  // The object stays empty: null text, length 0.
  if (loaded <= 0) return;

  // Never trust a count beyond what the buffer can hold.
  length_ = std::min(loaded, kLoadBufferSize - 1);
  text_ = std::make_unique<char[]>(static_cast<size_t>(length_) + 1);
  std::memcpy(text_.get(), buffer.data(), static_cast<size_t>(length_));
  text_[static_cast<size_t>(length_)] = '\0';
}

ResString::ResString(ResString&& other) noexcept
    : length_(std::exchange(other.length_, 0)), text_(std::move(other.text_)) {}

ResString& ResString::operator=(ResString&& other) noexcept {
  // Zeroing the source's length matches its text becoming null.
  length_ = std::exchange(other.length_, 0);
  text_ = std::move(other.text_);
  return *this;
}

}  // namespace resources
