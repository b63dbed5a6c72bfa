#include "support/trusted_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "owned_directory.h"

namespace agent {
namespace {

using platform::posix::Descriptor;

constexpr mode_t kParentMode = 0755;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A regular file of the agent's user, opened with `flags`; not open, with
// the reason, otherwise. Opened without blocking, so that a FIFO is refused,
// not waited on; a file handed to a child blocks as usual.
Descriptor OpenOwnFile(int directory, const std::string& name, int flags, mode_t mode,
                       std::string& why) {
  Descriptor fd(openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  constexpr const char* kNotOwnFile = "is not a regular file of the agent's user";
  if (!fd.IsOpen()) {
    // ENXIO: a FIFO without a reader (or a device), opened to write.
    why = errno == ELOOP   ? "is a symbolic link"
          : errno == ENXIO ? kNotOwnFile
                           : std::strerror(errno);
    return fd;
  }
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    why = kNotOwnFile;
    return Descriptor();
  }
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::shared_ptr<const TrustedDirectory> TrustedDirectory::Open(const std::string& path, mode_t mode,
                                                               std::string& error) {
  Descriptor fd = platform::posix::OpenTrustedDirectory(path, mode, kParentMode, error);
  if (!fd.IsOpen()) return nullptr;
  return std::shared_ptr<const TrustedDirectory>(new TrustedDirectory(path, std::move(fd)));
}

std::string TrustedDirectory::Recheck() const {
  return platform::posix::RecheckTrustedDirectory(fd_.Get(), path_);
}

Descriptor TrustedDirectory::OpenForAppend(const std::string& name, mode_t mode,
                                           std::string& error) const {
  std::string why;
  Descriptor fd = OpenOwnFile(fd_.Get(), name, O_WRONLY | O_APPEND | O_CREAT, mode, why);
  if (!fd.IsOpen()) error = "cannot open " + Describe(name) + ": " + why;
  return fd;
}

Descriptor TrustedDirectory::OpenForReading(const std::string& name) const {
  std::string why;
  return OpenOwnFile(fd_.Get(), name, O_RDONLY, 0, why);
}

std::string TrustedDirectory::Replace(const std::string& name, const std::string& text,
                                      mode_t mode) const {
  // The agent alone writes here, and what it writes decides what it
  // restarts: NAME.new, flushed with the directory.
  const platform::posix::Replaced replaced = platform::posix::ReplaceFileAt(
      fd_.Get(), name.c_str(), text, {.mode = mode, .flushed = true, .soleWriter = true});
  errno = replaced.error;
  using Failed = platform::posix::Replaced::Failed;
  switch (replaced.failed) {
    case Failed::Nothing:
      return {};
    case Failed::RemoveLeftover:
      return SystemError("cannot remove " + Describe(replaced.temporary));
    case Failed::Create:
      return SystemError("cannot create " + Describe(replaced.temporary));
    case Failed::Write:
      break;
  }
  return SystemError("cannot write " + Describe(name));
}

std::string TrustedDirectory::Remove(const std::string& name) const {
  if (unlinkat(fd_.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return SystemError("cannot remove " + Describe(name));
  }
  return {};
}

}  // namespace agent
