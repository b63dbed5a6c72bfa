// Replacing a small file beside the program: written to a temporary file in
// the same directory, then renamed over the old name. The directory is opened
// once and every name is taken relative to it, so a long path is no problem
// and the final name, if it is a link, is replaced rather than followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "owned_directory.h"
#include "platform/descriptor.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Temporary names tried before giving up (one left by a crashed run of a
// process with the same id takes one).
constexpr int kTemporaryNameAttempts = 16;

// The running program's directory, whatever its length; empty when unknown.
std::string ProgramDirectoryPath() {
  std::vector<char> buffer(256);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto size = static_cast<uint32_t>(buffer.size());
    const uint32_t length = ModuleFileName(nullptr, buffer.data(), size);
    if (length == 0) return {};
    if (length < size) {
      const std::string path(buffer.data(), length);
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos) return {};
      return slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    buffer.resize(buffer.size() * 4);
  }
  return {};
}

// Creates a fresh temporary file in the directory; never opens an existing
// name or follows a link.
posix::Descriptor CreateTemporary(int directory, const std::string& fileName, std::string& name) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    name = "." + fileName + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
    posix::Descriptor file(openat(directory, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.IsOpen() || errno != EEXIST) return file;
  }
  return posix::Descriptor();
}

bool IsPlainName(const char* fileName) {
  return fileName != nullptr && *fileName != '\0' && std::strchr(fileName, '/') == nullptr;
}

}  // namespace

bool ReplaceFileBesideProgram(const char* fileName, std::string_view contents) {
  const std::string directoryPath = ProgramDirectoryPath();
  return !directoryPath.empty() && ReplaceFileInDirectory(directoryPath, fileName, contents);
}

bool ReplaceFileInDirectory(const std::string& directoryPath, const char* fileName,
                            std::string_view contents) {
  if (!IsPlainName(fileName) || directoryPath.empty()) return false;
  const posix::Descriptor directory(
      open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.IsOpen() && posix::ReplaceFileAt(directory.Get(), fileName, contents);
}

bool posix::ReplaceFileAt(int directory, const char* fileName, std::string_view contents) {
  if (!IsPlainName(fileName)) return false;
  std::string temporary;
  posix::Descriptor file = CreateTemporary(directory, fileName, temporary);
  if (!file.IsOpen()) return false;
  // Renamed whole over the old name, so a reader sees the old content or the
  // new, never a part. Not flushed to disk: the file says what the last run
  // reached, and the wait for the disk was a quarter of a whole run.
  const bool replaced = posix::WriteAll(file.Get(), contents) && file.Close() &&
                        renameat(directory, temporary.c_str(), directory, fileName) == 0;
  if (!replaced) unlinkat(directory, temporary.c_str(), 0);
  return replaced;
}

bool RemoveFileInDirectory(const std::string& directoryPath, const char* fileName) {
  if (!IsPlainName(fileName)) return false;
  const std::string path =
      (directoryPath.empty() ? ProgramDirectoryPath() : directoryPath) + "/" + fileName;
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform
