// Who may change what a path names, checked as ssh checks the path of its
// keys: every directory on the way, and the directory of every symbolic link
// followed, must be beyond the reach of anyone but root and this user.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "read_bounded.h"

namespace configfile {
namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

// The real path of an existing name; empty when it cannot be resolved (the
// open that follows then says why).
std::string RealPath(const std::string& path) {
  const std::unique_ptr<char, FreeDeleter> real(realpath(path.c_str(), nullptr));
  return real ? std::string(real.get()) : std::string();
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the directory `path` (a real path) lets others change what it holds,
// or empty. Where group or others may write, only the sticky bit keeps an
// entry its owner's.
std::string DirectoryProblem(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  if (!TrustedOwner(info.st_uid)) {
    return "directory " + path + " belongs to user " + std::to_string(info.st_uid) +
           ", neither to this user nor to root: move the file elsewhere, or run chown root " + path;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return "directory " + path + " (mode " + Mode(info.st_mode) +
           ") may be changed by its group or others: move the file elsewhere, or run chmod go-w " +
           path;
  }
  return {};
}

// The first problem of `directory` (a real path) and each directory above it.
std::string ChainProblem(const std::string& directory) {
  std::string current = directory;
  while (true) {
    if (std::string why = DirectoryProblem(current); !why.empty()) return why;
    if (current == "/") return {};
    current = Parent(current);
  }
}

// Each name of the path as written that is a symbolic link: the directory
// holding it is checked like those of the real path, and where that is a
// sticky one others may write in, the link must be root's or this user's.
std::string LinkProblem(const std::string& absolute) {
  for (size_t slash = absolute.find('/', 1);; slash = absolute.find('/', slash + 1)) {
    const std::string prefix = absolute.substr(0, slash);
    struct stat link {};
    if (lstat(prefix.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      const std::string holder = RealPath(Parent(prefix));
      if (holder.empty()) return {};
      if (std::string why = ChainProblem(holder); !why.empty()) {
        return "reached through the symbolic link " + prefix + "; " + why;
      }
      struct stat holderInfo {};
      const bool othersWrite =
          stat(holder.c_str(), &holderInfo) == 0 && (holderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      if (othersWrite && !TrustedOwner(link.st_uid)) {
        return "reached through the symbolic link " + prefix + " of user " +
               std::to_string(link.st_uid) + " in " + holder +
               ", which others may write in: name the file itself";
      }
    }
    if (slash == std::string::npos) return {};
  }
}

}  // namespace

std::optional<Problem> CheckPathWriters(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string absolute = path;
  if (absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    absolute = std::string(cwd) + "/" + path;
  }
  if (std::string why = LinkProblem(absolute); !why.empty()) return FileProblem(why);
  const std::string real = RealPath(absolute);
  if (real.empty()) return std::nullopt;
  if (std::string why = ChainProblem(Parent(real)); !why.empty()) return FileProblem(why);
  return std::nullopt;
}

}  // namespace configfile
