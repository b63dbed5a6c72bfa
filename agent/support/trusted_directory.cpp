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
  const std::string temporary = name + ".new";
  // Whatever is left at the temporary name goes; the new one is ours alone.
  if (unlinkat(fd_.Get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
    return SystemError("cannot remove " + Describe(temporary));
  }
  Descriptor fd(openat(fd_.Get(), temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.IsOpen()) return SystemError("cannot create " + Describe(temporary));
  const bool written =
      platform::posix::WriteAll(fd.Get(), text) && fsync(fd.Get()) == 0 && fd.Close();
  if (!written || renameat(fd_.Get(), temporary.c_str(), fd_.Get(), name.c_str()) != 0) {
    const std::string error = SystemError("cannot write " + Describe(name));
    unlinkat(fd_.Get(), temporary.c_str(), 0);
    return error;
  }
  return {};
}

std::string TrustedDirectory::Remove(const std::string& name) const {
  if (unlinkat(fd_.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return SystemError("cannot remove " + Describe(name));
  }
  return {};
}

}  // namespace agent
