// Texts loaded by id from the program's string table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace resources {

// The module texts are loaded from, settled on the first load (the running
// program's own module). resourceModuleResolved turns 1 once resourceModule
// holds it and is never cleared.
extern std::atomic<int> resourceModuleResolved;
extern std::atomic<platform::ModuleHandle> resourceModule;

// Settles resourceModule to the running program's module.
void ResolveResourceModule();

// One text of the string table, owned as a copy. Texts longer than 255
// characters arrive cut to their first 255.
class ResString {
 public:
  // A null module means resourceModule.
  explicit ResString(uint32_t id, platform::ModuleHandle module = nullptr);

  ResString(const ResString&) = delete;
  ResString& operator=(const ResString&) = delete;
  ResString(ResString&& other) noexcept;
  ResString& operator=(ResString&& other) noexcept;
  ~ResString() = default;

  // The text, or null when the id has none.
  const char* Text() const { return text_.get(); }
  // Characters of the text without the terminator; 0 exactly when Text() is null.
  int32_t Length() const { return length_; }

 private:
  int32_t length_ = 0;
  std::unique_ptr<char[]> text_;
};

}  // namespace resources
