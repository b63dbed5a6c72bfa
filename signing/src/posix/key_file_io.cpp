// Key files on POSIX systems: the owner and mode of a private key file, and
// the directories on the way to it, are checked as ssh checks its keys.
#include "key_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "configfile/toml_file.h"
#include "platform/descriptor.h"

namespace signing::detail {
namespace {

using platform::posix::Descriptor;

std::string SystemError(const std::string& path, int error) {
  return path + ": " + std::generic_category().message(error);
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string ReadPrivateKeyFile(const std::string& path, char* buffer, size_t capacity,
                               size_t& length) {
  length = 0;
  // Whoever may change a directory on the way may put a key of their own in.
  if (const auto problem = configfile::CheckPathWriters(path)) return path + ": " + problem->text;
  // Non-blocking, so that a named pipe in its place cannot hang the open;
  // it is refused below.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) return SystemError(path, errno);
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return SystemError(path, errno);
  if (!S_ISREG(status.st_mode)) return path + ": not a regular file";
  if ((status.st_mode & 077) != 0) {
    return path + ": permissions " + OctalMode(status.st_mode) +
           " are too open: the key must be readable by its owner only (chmod 600)";
  }
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return path + ": belongs to user " + std::to_string(status.st_uid) +
           ", neither to this user nor to root";
  }
  // Bounded: at most `capacity` bytes, one read per chunk.
  while (length < capacity) {
    const ssize_t got = ::read(file.Get(), buffer + length, capacity - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SystemError(path, errno);
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  return {};
}

std::string WriteNewPrivateFile(const std::string& path, std::string_view text) {
  Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (file.Get() < 0) {
    if (errno == EEXIST) return path + ": exists; not replaced";
    return SystemError(path, errno);
  }
  std::string error;
  // The umask may have taken more away; the owner needs to read it back.
  if (::fchmod(file.Get(), 0600) != 0) error = SystemError(path, errno);
  size_t written = 0;
  while (error.empty() && written < text.size()) {
    const ssize_t put = ::write(file.Get(), text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = SystemError(path, put < 0 ? errno : EIO);
      break;
    }
    written += static_cast<size_t>(put);
  }
  if (error.empty() && ::fsync(file.Get()) != 0) error = SystemError(path, errno);
  if (!file.Close() && error.empty()) error = SystemError(path, errno);
  if (!error.empty()) ::unlink(path.c_str());
  return error;
}

}  // namespace signing::detail
