// Global atoms from the system's global atom table.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace platform {

uint16_t AddGlobalAtom(const char* name) {
  if (name == nullptr) return 0;
  return GlobalAddAtomA(name);
}

uint32_t GlobalAtomName(uint16_t atom, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const int capacity = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  buffer[0] = '\0';
  const UINT copied = GlobalGetAtomNameA(atom, buffer, capacity);
  if (copied != 0) return copied;
  // A name that does not fit arrives cut and terminated but is reported as 0;
  // count what was actually copied.
  return static_cast<uint32_t>(strnlen(buffer, static_cast<size_t>(capacity) - 1));
}

bool DeleteGlobalAtom(uint16_t atom) {
  // The system reports success as 0, which atom 0 would also give.
  return atom != 0 && GlobalDeleteAtom(atom) == 0;
}

}  // namespace platform
