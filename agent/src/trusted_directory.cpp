#include "trusted_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace agent {
namespace {

using platform::posix::Descriptor;

constexpr mode_t kParentMode = 0755;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Why a directory on the way may not be trusted, or empty. A parent may be
// root's; the directory itself only the agent's user's, and nobody else may
// write it, sticky or not.
std::string Distrust(const struct stat& info, bool parent) {
  const uid_t self = geteuid();
  if (info.st_uid != self && !(parent && info.st_uid == 0)) {
    return "is owned by user " + std::to_string(info.st_uid) + ", not by the agent's user " +
           std::to_string(self);
  }
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(parent && (info.st_mode & S_ISVTX) != 0)) {
    return "may be written by its group or by others";
  }
  return {};
}

std::string Checked(int fd, const std::string& path, bool parent) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return SystemError("cannot examine " + path);
  if (!S_ISDIR(info.st_mode)) return path + " is not a directory";
  const std::string why = Distrust(info, parent);
  return why.empty() ? why : path + " " + why + "; refused";
}

// A regular file of the agent's user, opened with `flags`; -1 with the
// reason otherwise. Opened without blocking, so that a FIFO is refused, not
// waited on; a file handed to a child blocks as usual.
int OpenOwnFile(int directory, const std::string& name, int flags, mode_t mode, std::string& why) {
  const int fd = openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  constexpr const char* kNotOwnFile = "is not a regular file of the agent's user";
  if (fd < 0) {
    // ENXIO: a FIFO without a reader (or a device), opened to write.
    why = errno == ELOOP   ? "is a symbolic link"
          : errno == ENXIO ? kNotOwnFile
                           : std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    close(fd);
    why = kNotOwnFile;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Whether `name` in `directory` may be followed if it is a symbolic link:
// where others may write, only a link of root's or ours (someone else's
// could point anywhere).
bool MayFollow(int directory, const struct stat& directoryInfo, const std::string& name) {
  struct stat link {};
  if (fstatat(directory, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISLNK(link.st_mode)) return true;
  const bool othersWrite = (directoryInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersWrite || link.st_uid == 0 || link.st_uid == geteuid();
}

}  // namespace

std::shared_ptr<const TrustedDirectory> TrustedDirectory::Open(const std::string& path, mode_t mode,
                                                               std::string& error) {
  if (path.empty() || path.front() != '/') {
    error = "directory " + path + " is not an absolute path";
    return nullptr;
  }
  std::optional<Descriptor> current;
  current.emplace(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) {
    error = "the directory / is refused";
    return nullptr;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string& name = parts[i];
    const std::string parentPath = walked.empty() ? "/" : walked;
    walked += "/" + name;
    struct stat parentInfo {};
    if (fstat(current->Get(), &parentInfo) != 0) {
      error = SystemError("cannot examine " + parentPath);
      return nullptr;
    }
    const mode_t wanted = last ? mode : kParentMode;
    bool created = false;
    if (mkdirat(current->Get(), name.c_str(), wanted) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      error = SystemError("cannot create " + walked);
      return nullptr;
    }
    const bool follow = !created && MayFollow(current->Get(), parentInfo, name);
    Descriptor next(openat(current->Get(), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!next.IsOpen()) {
      error = errno == ELOOP || errno == ENOTDIR
                  ? walked + " is a symbolic link of another user in " + parentPath +
                        ", which others may write; refused"
                  : SystemError("cannot open " + walked);
      return nullptr;
    }
    // The umask must not leave a created directory wider or narrower.
    if (created && fchmod(next.Get(), wanted) != 0) {
      error = SystemError("cannot set the mode of " + walked);
      return nullptr;
    }
    if (error = Checked(next.Get(), walked, !last); !error.empty()) return nullptr;
    current.reset();
    current.emplace(std::move(next));
  }
  return std::shared_ptr<const TrustedDirectory>(new TrustedDirectory(path, std::move(*current)));
}

std::string TrustedDirectory::Recheck() const { return Checked(fd_.Get(), path_, false); }

int TrustedDirectory::OpenForAppend(const std::string& name, mode_t mode,
                                    std::string& error) const {
  std::string why;
  const int fd = OpenOwnFile(fd_.Get(), name, O_WRONLY | O_APPEND | O_CREAT, mode, why);
  if (fd < 0) error = "cannot open " + Describe(name) + ": " + why;
  return fd;
}

int TrustedDirectory::OpenForReading(const std::string& name) const {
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
