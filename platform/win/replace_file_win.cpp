// Replacing a small file beside the program: written to a new temporary file
// in the same directory, then moved over the old name, which replaces a link
// there rather than following it. The wide calls with the "\\?\" form of the
// path work whatever the length of the program's path.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// Temporary names tried before giving up.
constexpr int kTemporaryNameAttempts = 16;
// The longest path the system knows, in characters.
constexpr DWORD kLongestPath = 32768;

// The program's full path; empty when it cannot be read.
std::wstring ProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const auto size = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return {};
    if (length < size) return std::wstring(buffer.data(), length);
    if (size >= kLongestPath) return {};
    buffer.resize(size * 2);
  }
}

// The directory in the form that lifts the length limit of the file calls.
std::wstring LongForm(std::wstring directory) {
  while (directory.size() > 1 && (directory.back() == L'\\' || directory.back() == L'/')) {
    directory.pop_back();
  }
  if (directory.empty()) return {};
  if (directory.rfind(L"\\\\?\\", 0) == 0) return directory;
  if (directory.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + directory.substr(2);
  return L"\\\\?\\" + directory;
}

std::wstring Widen(const char* text) {
  const int count = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (count <= 1) return {};
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), count);
  wide.resize(static_cast<size_t>(count - 1));
  return wide;
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { Close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  bool Close() {
    if (!IsOpen()) return true;
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

// Creates a fresh temporary file; never opens an existing name.
HANDLE CreateTemporary(const std::wstring& directory, const std::wstring& fileName,
                       std::wstring& path) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    path = directory + L"\\" + fileName + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(attempt) + L".tmp";
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

bool WriteAll(HANDLE file, std::string_view contents) {
  while (!contents.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, contents.data(), chunk, &written, nullptr) || written == 0) return false;
    contents.remove_prefix(written);
  }
  return true;
}

bool IsPlainName(const char* fileName) {
  return fileName != nullptr && *fileName != '\0' && std::strpbrk(fileName, "\\/:") == nullptr;
}

// The program's directory; empty when unknown.
std::wstring ProgramDirectory() {
  const std::wstring path = ProgramPath();
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

// Writes the file into a new temporary one in the directory and moves it
// over the old name.
bool ReplaceIn(const std::wstring& folder, const char* fileName, std::string_view contents) {
  if (!IsPlainName(fileName)) return false;
  const std::wstring directory = LongForm(folder);
  const std::wstring name = Widen(fileName);
  if (directory.empty() || name.empty()) return false;

  std::wstring temporary;
  OwnedHandle file(CreateTemporary(directory, name, temporary));
  if (!file.IsOpen()) return false;
  const std::wstring target = directory + L"\\" + name;
  // Moved whole over the old name, so a reader sees the old content or the
  // new, never a part. Not flushed to disk: the file says what the last run
  // reached, and the wait for the disk would slow every run.
  const bool replaced = WriteAll(file.Get(), contents) && file.Close() &&
                        MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!replaced) {
    file.Close();
    DeleteFileW(temporary.c_str());
  }
  return replaced;
}

}  // namespace

bool ReplaceFileBesideProgram(const char* fileName, std::string_view contents) {
  return ReplaceIn(ProgramDirectory(), fileName, contents);
}

bool ReplaceFileInDirectory(const std::string& directory, const char* fileName,
                            std::string_view contents) {
  return !directory.empty() && ReplaceIn(Widen(directory.c_str()), fileName, contents);
}

bool RemoveFileInDirectory(const std::string& directory, const char* fileName) {
  if (!IsPlainName(fileName)) return false;
  const std::wstring folder =
      LongForm(directory.empty() ? ProgramDirectory() : Widen(directory.c_str()));
  const std::wstring name = Widen(fileName);
  if (folder.empty() || name.empty()) return false;
  const std::wstring path = folder + L"\\" + name;
  return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace platform
