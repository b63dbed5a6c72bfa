/*
 * Reads, digests and writes files and makes directories; what writes returns an empty string on
 * success and the problem as text otherwise. WriteIfChanged draws on the other helpers: it
 * compares mode and text with what is there, makes the parent directories, then fills a temporary
 * beside the file and renames it over. A reader thus finds the old text or the new one, not a part
 * of either.
 */
#include "files.h"

#include <configfile/toml_file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "signing/signing.h"

namespace fleet {

std::string ReadText(const std::string& path) {
  std::string text;
  if (configfile::ReadWhole(path, text)) return {};
  return text;
}

std::string Sha256Hex(const std::string& text) { return signing::Hex(signing::Sha256(text)); }

int FileMode(const std::string& path) {
  // lstat does not follow a symbolic link, so a link shows its own mode and not its target's.
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

std::string MakeDirectory(const std::string& path, mode_t mode) {
  if (std::string error = MakeDirectories(path, mode); !error.empty()) return error;
  // Needed for a directory that existed before, which MakeDirectories leaves with its old mode.
  if (chmod(path.c_str(), mode) != 0) return path + ": " + std::strerror(errno);
  return {};
}

std::string MakeDirectories(const std::string& path, mode_t mode) {
  std::filesystem::path made;
  for (const std::filesystem::path& part : std::filesystem::path(path)) {
    made /= part;
    if (mkdir(made.c_str(), mode) == 0) {
      // Whatever the umask took away.
      if (chmod(made.c_str(), mode) != 0) return made.string() + ": " + std::strerror(errno);
    } else if (errno != EEXIST) {
      return made.string() + ": " + std::strerror(errno);
    }
  }
  return {};
}

std::string WriteIfChanged(const std::string& path, const std::string& text, mode_t mode) {
  if (FileMode(path) == static_cast<int>(mode) && ReadText(path) == text) return {};
  const std::string directory = std::filesystem::path(path).parent_path().string();
  if (std::string error = MakeDirectories(directory, 0755); !error.empty()) return error;
  const std::string temporary = path + ".new";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return temporary + ": " + std::strerror(errno);
  // Set before the first byte is written: the umask cuts the mode given to open, and a temporary
  // left by an earlier run keeps its old one.
  bool written = fchmod(fd, mode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // On disk before it takes the old one's place.
  written = written && fsync(fd) == 0;
  // close may overwrite errno, so the write's error is kept here; the message uses it unless it
  // was the rename that failed.
  const int saved = errno;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string problem = path + ": " + std::strerror(written ? errno : saved);
    unlink(temporary.c_str());
    return problem;
  }
  return {};
}

}  // namespace fleet
