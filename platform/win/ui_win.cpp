// Message boxes and the program's string-table resource.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include "platform/platform.h"

namespace platform {
namespace {

// String ids are 16-bit in a resource; a larger id would otherwise alias the
// id of its low word.
constexpr uint32_t kLargestStringId = 0xFFFF;

}  // namespace

int ShowMessageBox(const char* text, const char* caption, uint32_t style) {
  return MessageBoxA(nullptr, text, caption, style);
}

int LoadResourceString(ModuleHandle module, uint32_t id, char* buffer, int size) {
  // A size of 0 would make the system hand out a pointer instead of a copy.
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  if (id > kLargestStringId) return 0;
  const int copied = LoadStringA(static_cast<HINSTANCE>(module), id, buffer, size);
  return copied > 0 ? copied : 0;
}

}  // namespace platform
