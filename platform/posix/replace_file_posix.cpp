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
posix::Descriptor CreateTemporary(int directory, const std::string& fileName, mode_t mode,
                                  std::string& name) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    name = "." + fileName + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
    posix::Descriptor file(openat(directory, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.IsOpen() || errno != EEXIST) return file;
  }
  return posix::Descriptor();
}

// The temporary file `how` asks for, named in `result`; not open when it
// failed, with the step in `result` when it is not the creation.
posix::Descriptor OpenTemporary(int directory, const char* fileName, const posix::Replacement& how,
                                posix::Replaced& result) {
  if (!how.soleWriter) return CreateTemporary(directory, fileName, how.mode, result.temporary);
  result.temporary = std::string(fileName) + ".new";
  if (unlinkat(directory, result.temporary.c_str(), 0) != 0 && errno != ENOENT) {
    result.failed = posix::Replaced::Failed::RemoveLeftover;
    return posix::Descriptor();
  }
  return posix::Descriptor(openat(directory, result.temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode));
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
  // Not flushed: see posix::Replacement.
  return directory.IsOpen() && posix::ReplaceFileAt(directory.Get(), fileName, contents);
}

posix::Replaced posix::ReplaceFileAt(int directory, const char* fileName, std::string_view contents,
                                     const Replacement& how) {
  Replaced result;
  const auto fail = [&result](Replaced::Failed step) {
    result.failed = step;
    result.error = errno;
    return result;
  };
  if (!IsPlainName(fileName)) {
    errno = EINVAL;
    return fail(Replaced::Failed::Create);
  }
  posix::Descriptor file = OpenTemporary(directory, fileName, how, result);
  if (!file.IsOpen()) {
    return fail(result.failed == Replaced::Failed::Nothing ? Replaced::Failed::Create
                                                           : result.failed);
  }
  const bool replaced = posix::WriteAll(file.Get(), contents) &&
                        (!how.flushed || fsync(file.Get()) == 0) && file.Close() &&
                        renameat(directory, result.temporary.c_str(), directory, fileName) == 0 &&
                        (!how.flushed || fsync(directory) == 0);
  if (replaced) return result;
  fail(Replaced::Failed::Write);
  unlinkat(directory, result.temporary.c_str(), 0);
  return result;
}

bool RemoveFileInDirectory(const std::string& directoryPath, const char* fileName) {
  if (!IsPlainName(fileName)) return false;
  const std::string path =
      (directoryPath.empty() ? ProgramDirectoryPath() : directoryPath) + "/" + fileName;
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform
