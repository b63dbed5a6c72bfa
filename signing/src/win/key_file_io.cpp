// Key files on Windows. Files there have no POSIX owner and mode to check:
// who may read a private key file is up to the access rights of its folder.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "key_file_io.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace signing::detail {
namespace {

std::string SystemError(const std::string& path, DWORD error) {
  char* text = nullptr;
  // The system allocates the text and stores its address in `text`, hence the cast; LocalFree must
  // release it. Inserts are ignored because there are no arguments to fill placeholders such as
  // %1.
  const DWORD size = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = size > 0 && text != nullptr ? std::string(text, size)
                                                    : "system error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a full stop and a line break, which would split a one-line
  // problem: "Access is denied.\r\n" becomes "Access is denied".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return path + ": " + message;
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  // Lets a writer see whether closing failed, which the destructor cannot report. The handle is
  // forgotten first, so that the destructor does not close it again.
  bool Close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::string ReadPrivateKeyFile(const std::string& path, char* buffer, size_t capacity,
                               size_t& length) {
  length = 0;
  // Sharing for reading only: the open fails while another process has the file open for writing,
  // and none can start writing during the read.
  const Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    // Taken before GetFileAttributesA, which may replace the last error. A directory cannot be
    // opened this way, so its attributes are looked up to give a clearer message.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return path + ": not a regular file";
    }
    return SystemError(path, error);
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return path + ": not a regular file";
  // Bounded: at most `capacity` bytes.
  while (length < capacity) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(capacity - length, 1 << 16));
    if (!ReadFile(file.get(), buffer + length, want, &got, nullptr)) {
      return SystemError(path, GetLastError());
    }
    // A read of zero bytes is the end of the file. If the buffer fills first, `length` equals
    // `capacity`; LoadPrivateKey passes one byte more than its limit and so can tell that a file
    // is too large.
    if (got == 0) break;
    length += got;
  }
  return {};
}

std::string WriteNewPrivateFile(const std::string& path, std::string_view text) {
  // CREATE_NEW checks and creates in one step, so a file that appears in between is not
  // overwritten.
  Handle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return path + ": exists; not replaced";
    }
    return SystemError(path, error);
  }
  std::string error;
  size_t written = 0;
  while (error.empty() && written < text.size()) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - written, 1 << 16));
    if (!WriteFile(file.get(), text.data() + written, want, &put, nullptr) || put == 0) {
      error = SystemError(path, GetLastError());
      break;
    }
    written += put;
  }
  if (error.empty() && !FlushFileBuffers(file.get())) error = SystemError(path, GetLastError());
  // Closes even after an earlier error, but reports the first one. This has to come before the
  // deletion: the file was opened without sharing, so it could not be deleted while the handle is
  // open.
  if (!file.Close() && error.empty()) error = SystemError(path, GetLastError());
  if (!error.empty()) DeleteFileA(path.c_str());
  return error;
}

}  // namespace signing::detail
