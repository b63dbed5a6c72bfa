/*
 * Walks an absolute path from / one component at a time, holding an open descriptor to the current
 * directory and creating, opening and checking the next one relative to it. Since each step starts
 * from the descriptor and not from the path text, renaming a directory already passed cannot
 * redirect the rest of the walk. The first failure ends it with a closed descriptor and a reason
 * in `error`. The recheck applies the final directory's rules to a descriptor opened earlier.
 */
#include "owned_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace platform::posix {
namespace {

// Reads errno, so it must be called before anything else can change it.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Empty components vanish: "/var//lib/" gives "var" and "lib", as the second slash and the end
// both yield zero length. The min turns npos into the path's size, so a last component without a
// slash is kept.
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
// root's; the directory itself only this user's, and nobody else may write
// it, sticky or not.
std::string Distrust(const struct stat& info, bool parent) {
  const uid_t self = geteuid();
  // With user 1000, a directory of root's passes as a parent but is refused as the final one.
  if (info.st_uid != self && !(parent && info.st_uid == 0)) {
    return "is owned by user " + std::to_string(info.st_uid) + ", not by this user " +
           std::to_string(self);
  }
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Mode 01777 passes for a parent, 0777 does not; the final directory fails with either.
  if (othersWrite && !(parent && (info.st_mode & S_ISVTX) != 0)) {
    return "may be written by its group or by others";
  }
  return {};
}

// Examines the open descriptor, so the verdict is about the directory actually held; `path` only
// words the message. An empty result means it passed.
std::string Checked(int fd, const std::string& path, bool parent) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return SystemError("cannot examine " + path);
  if (!S_ISDIR(info.st_mode)) return path + " is not a directory";
  const std::string why = Distrust(info, parent);
  return why.empty() ? why : path + " " + why + "; refused";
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

Descriptor OpenTrustedDirectory(const std::string& path, mode_t mode, mode_t parentMode,
                                std::string& error) {
  if (path.empty() || path.front() != '/') {
    error = "directory " + path + " is not an absolute path";
    return Descriptor();
  }
  std::optional<Descriptor> current;
  current.emplace(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) {
    error = "the directory / is refused";
    return Descriptor();
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string& name = parts[i];
    const std::string parentPath = walked.empty() ? "/" : walked;
    walked += "/" + name;
    struct stat parentInfo {};
    if (fstat(current->Get(), &parentInfo) != 0) {
      error = SystemError("cannot examine " + parentPath);
      return Descriptor();
    }
    const mode_t wanted = last ? mode : parentMode;
    bool created = false;
    // Creating first and accepting EEXIST needs no separate existence test. EEXIST also comes for
    // a file or a link, which the open below sorts out.
    if (mkdirat(current->Get(), name.c_str(), wanted) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      error = SystemError("cannot create " + walked);
      return Descriptor();
    }
    // A name just created here must be a real directory, so a link found there now is not
    // followed.
    const bool follow = !created && MayFollow(current->Get(), parentInfo, name);
    Descriptor next(openat(current->Get(), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!next.IsOpen()) {
      const bool refusedLink = (errno == ELOOP || errno == ENOTDIR) && !follow;
      error = refusedLink ? walked + " is a symbolic link of another user in " + parentPath +
                                ", which others may write; refused"
              : errno == ENOTDIR ? walked + " is not a directory"
                                 : SystemError("cannot open " + walked);
      return Descriptor();
    }
    // The umask must not leave a created directory wider or narrower.
    if (created && fchmod(next.Get(), wanted) != 0) {
      error = SystemError("cannot set the mode of " + walked);
      return Descriptor();
    }
    if (error = Checked(next.Get(), walked, !last); !error.empty()) return Descriptor();
    current.reset();
    current.emplace(std::move(next));
  }
  return std::move(*current);
}

std::string RecheckTrustedDirectory(int fd, const std::string& path) {
  return Checked(fd, path, false);
}

}  // namespace platform::posix
