/*
 * Reads a disk file into the caller's string up to a byte limit, and reports a failed system call
 * as a Problem in the system's own words. The size the system reports only sets the first buffer;
 * reading goes on to the real end, since others may write to the file meanwhile. After a failure
 * the string may hold part of the content, so a caller reading a secret has to wipe it.
 */
#include <windows.h>

#include <algorithm>
#include <memory>

#include "read_bounded.h"

namespace configfile {
namespace {

std::string SystemError(DWORD code) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  // System messages usually end in a full stop and a line break, which would split the one-line
  // problem text.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : message;
}

Problem CannotRead() { return FileProblem("cannot be read: " + SystemError(GetLastError())); }

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

// Opening a pipe or a device does not wait; only a disk file is read. Who
// may change it is up to the access rights of its folder: there is no POSIX
// owner and mode to check.
std::optional<Problem> ReadBounded(const std::string& path, std::string& text, Writers,
                                   size_t limit) {
  const HANDLE raw = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return CannotRead();
  // Owned only after the check above: INVALID_HANDLE_VALUE is not null, so the closer would run on
  // it.
  const Handle file(raw);
  if (GetFileType(raw) != FILE_TYPE_DISK) return FileProblem("is not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(raw, &info)) return CannotRead();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return FileProblem("is not a regular file");
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return FileProblem(TooLarge(limit));
  // One byte more than reported lets an unchanged file end without growing the buffer: for 10
  // bytes, 11 are held, and the reads give 10 and then 0.
  text.resize(static_cast<size_t>(size) + 1);
  size_t done = 0;
  while (true) {
    if (done == text.size()) {
      if (text.size() > limit) return FileProblem(TooLarge(limit));
      // Doubling stops at limit + 1; once that extra byte is filled, the file is too large.
      // ReadSecretLine reserves just as much, so its buffer is not moved here.
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    DWORD got = 0;
    if (!ReadFile(raw, text.data() + done, static_cast<DWORD>(text.size() - done), &got, nullptr)) {
      return CannotRead();
    }
    if (got == 0) break;
    done += got;
  }
  text.resize(done);
  return std::nullopt;
}

void Wipe(void* bytes, size_t size) { SecureZeroMemory(bytes, size); }

}  // namespace configfile
