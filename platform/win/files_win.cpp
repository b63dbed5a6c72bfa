// Files through the old 16-bit style file calls.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include "platform/platform.h"

namespace platform {
namespace {

HFILE ToHfile(FileHandle file) { return static_cast<HFILE>(file); }

}  // namespace

// Only a file on disk is kept: a console, a pipe or a device such as NUL can
// block or never end. A directory does not open at all.
FileHandle OpenFileForRead(const char* path) {
  if (path == nullptr) return kInvalidFile;
  const HFILE file = _lopen(path, OF_READ | OF_SHARE_DENY_WRITE);
  if (file == HFILE_ERROR) return kInvalidFile;
  if (GetFileType(reinterpret_cast<HANDLE>(static_cast<intptr_t>(file))) != FILE_TYPE_DISK) {
    _lclose(file);
    return kInvalidFile;
  }
  return static_cast<FileHandle>(file);
}

long SeekFile(FileHandle file, long offset, SeekOrigin origin) {
  if (file == kInvalidFile) return -1;
  const LONG position = _llseek(ToHfile(file), offset, static_cast<int>(origin));
  return position == HFILE_ERROR ? -1 : position;
}

long ReadFromFile(FileHandle file, void* buffer, long count) {
  if (file == kInvalidFile || count < 0 || (buffer == nullptr && count > 0)) return -1;
  const long read = _hread(ToHfile(file), buffer, count);
  return read == HFILE_ERROR ? -1 : read;
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) _lclose(ToHfile(file));
}

}  // namespace platform
