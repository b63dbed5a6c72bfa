// Loaded modules through the Win32 loader.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include "platform/platform.h"

namespace platform {
namespace {

HMODULE ToModule(ModuleHandle module) { return static_cast<HMODULE>(module); }

}  // namespace

ModuleHandle LoadModule(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  // The Win32 loader already searches the program's directory first.
  return LoadLibraryA(fileName);
}

void* ModuleEntry(ModuleHandle module, const char* entryName) {
  if (module == nullptr || entryName == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(ToModule(module), entryName));
}

bool FreeModule(ModuleHandle module) {
  return module != nullptr && FreeLibrary(ToModule(module)) != FALSE;
}

ModuleHandle ProgramModule() { return GetModuleHandleA(nullptr); }

ModuleHandle FindLoadedModule(const char* fileName) {
  // A null name would mean the program itself; only a real name is looked up.
  if (fileName == nullptr) return nullptr;
  return GetModuleHandleA(fileName);
}

uint32_t ModuleFileName(ModuleHandle module, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const DWORD length = GetModuleFileNameA(ToModule(module), buffer, size);
  // Older systems leave a cut path unterminated.
  if (length >= size) buffer[size - 1] = '\0';
  return length;
}

uint32_t SetSystemErrorMode(uint32_t mode) { return SetErrorMode(mode); }

}  // namespace platform
