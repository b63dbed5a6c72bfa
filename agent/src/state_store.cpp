/*
 * Keeps process records in a small text file and supplies the file names, directory and lock that
 * go with it. Save writes one line per record and Load parses that same format, so the two must
 * change together. Save and MakeDirectory return an error text, empty on success; Load skips lines
 * it cannot use, and DirectoryLock leaves its message in error_.
 */
#include "state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace agent {
namespace {

constexpr size_t kMaxEscapedLength = 200;

bool KeptAsIs(unsigned char c, bool first) {
  if (std::isalnum(c) || c == '-' || c == '_') return true;
  return c == '.' && !first;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string SystemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// Short names stay distinct because '%' is itself escaped: "a/b" gives "a%2Fb", while "a%2Fb"
// gives "a%252Fb". A leading dot is escaped too, so ".." becomes "%2E." and cannot name the parent
// directory.
std::string EscapedFileName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (KeptAsIs(c, i == 0)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  // 183 characters, '~' and 16 hex digits make exactly 200. An unshortened name never contains
  // '~', which is escaped as %7E, so the two forms cannot collide.
  if (escaped.size() > kMaxEscapedLength) {
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(name)));
    escaped = escaped.substr(0, kMaxEscapedLength - 17) + "~" + hash;
  }
  return escaped;
}

std::vector<ProcessRecord> StateFile::Load() const {
  std::vector<ProcessRecord> records;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ProcessRecord record;
    long long pid = 0;
    std::string rest;
    // The read of a fourth field has to fail: "0 4711 88123" is kept, but the same line with
    // another word after it is dropped, as are process ids of 1 or less.
    if (fields >> record.index >> pid >> record.startTime && !(fields >> rest) && pid > 1 &&
        pid <= INT32_MAX) {
      record.pid = static_cast<pid_t>(pid);
      records.push_back(record);
    }
  }
  return records;
}

std::string StateFile::Save(const std::vector<ProcessRecord>& records) const {
  if (records.empty()) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return SystemError("cannot remove", path_);
    return {};
  }
  std::string text = "# index pid start-time (clock ticks after boot)\n";
  for (const ProcessRecord& record : records) {
    text += std::to_string(record.index) + " " + std::to_string(record.pid) + " " +
            std::to_string(record.startTime) + "\n";
  }
  const std::string temporary = path_ + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("cannot create", temporary);
  // Flushed before the rename, so that the final name is not given to contents still unwritten;
  // until the rename the old file stays whole.
  const bool written = WriteAll(fd, text) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), path_.c_str()) != 0) {
    // Built before unlink, which may change errno.
    const std::string error = SystemError("cannot write", path_);
    unlink(temporary.c_str());
    return error;
  }
  return {};
}

std::string MakeDirectory(const std::string& path, mode_t mode) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return {};
  std::filesystem::create_directories(path, error);
  if (error) return "cannot create " + path + ": " + error.message();
  // Undoes the umask, on the last directory only; one that already existed returned above with its
  // mode unchanged.
  if (chmod(path.c_str(), mode) != 0) return SystemError("cannot set the mode of", path);
  return {};
}

DirectoryLock::DirectoryLock(const std::string& directory) {
  const std::string path = directory + "/lock";
  // Without O_CLOEXEC a program the agent starts would inherit the descriptor and keep the lock
  // after the agent had ended.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = SystemError("cannot open", path);
    return;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK
                 ? "another agent holds " + path + "; only one agent may use a state directory"
                 : SystemError("cannot lock", path);
    close(fd_);
    fd_ = -1;
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace agent
