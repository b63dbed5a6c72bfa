/*
 * Turns base names into file names, keeps a base's records and wanted state in a small text file,
 * and locks the state directory. Save writes a wanted line, a comment line and one line per
 * process, and Read parses that form back. StateFile holds no contents in memory, so each Read
 * sees what is on disk. Neither Read nor Save takes the lock; keeping a second agent out is left
 * to DirectoryLock.
 */
#include "backends/process/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/parse_number.h"

namespace agent {
namespace {

// Leaves room for an ending such as ".state" below the usual limit of 255 bytes for a file name.
constexpr size_t kMaxEscapedLength = 200;
constexpr size_t kMaxStateBytes = 64 * 1024;
constexpr const char* kWantedRunning = "wanted running";
constexpr const char* kWantedStopped = "wanted stopped";

// Neither '%' nor '~' is kept, so in a result they come only from the escaping and the shortening.
// Escaping a leading '.' also rules out "." and "..".
bool KeptAsIs(unsigned char c, bool first) {
  if (std::isalnum(c) || c == '-' || c == '_') return true;
  return c == '.' && !first;
}

// The result becomes part of file names on disk, so a change here would lose the files of bases
// with long names.
uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::string EscapedFileName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (KeptAsIs(c, i == 0)) {
      escaped += static_cast<char>(c);
    } else {
      // The high four bits come first: '/' is 0x2F, so "a/b" becomes "a%2Fb".
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  if (escaped.size() > kMaxEscapedLength) {
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(name)));
    // 183 characters, '~' and 16 hex digits make 200 again. The hash covers the unescaped whole
    // name, which tells apart long names with the same beginning.
    escaped = escaped.substr(0, kMaxEscapedLength - 17) + "~" + hash;
  }
  return escaped;
}

StateContents StateFile::Read() const {
  StateContents contents;
  std::vector<ProcessRecord>& records = contents.records;
  std::optional<Wanted> wanted;
  const platform::posix::Descriptor fd = directory_->OpenForReading(name_);
  if (!fd.IsOpen()) return contents;
  std::string text;
  char chunk[4096];
  // A state file is a few lines; more than a base could ever have is not ours.
  while (text.size() < kMaxStateBytes) {
    const ssize_t got = read(fd.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line == kWantedRunning || line == kWantedStopped) {
      wanted = line == kWantedRunning ? Wanted::Running : Wanted::Stopped;
      continue;
    }
    std::istringstream fields(line);
    ProcessRecord record;
    long long pid = 0;
    // Pids up to 1 are refused because kill gives 0 and negative numbers a wider meaning and 1 is
    // init.
    if (!(fields >> record.index >> pid >> record.startTime) || pid <= 1 || pid > INT32_MAX) {
      continue;
    }
    record.pid = static_cast<pid_t>(pid);
    // The user is missing in an older agent's record.
    std::string uid;
    std::string rest;
    // "0 812 99312 1000" gives uid 1000 and "0 812 99312" leaves it empty; a fifth field drops the
    // line.
    if (fields >> uid) {
      const std::optional<uint32_t> value = platform::ParseNumber<uint32_t>(uid);
      if (!value || fields >> rest) continue;
      record.uid = *value;
    }
    records.push_back(record);
  }
  contents.wanted = wanted.value_or(records.empty() ? Wanted::Stopped : Wanted::Running);
  return contents;
}

std::string StateFile::Save(const std::vector<ProcessRecord>& records, Wanted wanted) const {
  // A missing file reads back as no records and wanted stopped, so removing it loses nothing.
  if (records.empty() && wanted == Wanted::Stopped) return directory_->Remove(name_);
  // An older agent skips the wanted line as one that does not parse.
  std::string text = std::string(wanted == Wanted::Running ? kWantedRunning : kWantedStopped) +
                     "\n# index pid start-time (clock ticks after boot) uid\n";
  for (const ProcessRecord& record : records) {
    text += std::to_string(record.index) + " " + std::to_string(record.pid) + " " +
            std::to_string(record.startTime);
    if (record.uid) text += " " + std::to_string(*record.uid);
    text += "\n";
  }
  return directory_->Replace(name_, text, 0600);
}

DirectoryLock::DirectoryLock(const TrustedDirectory& directory) {
  const std::string path = directory.Describe("lock");
  // The lock lasts while a copy of this descriptor is open; close-on-exec keeps started programs
  // from holding it after the agent has gone.
  fd_ = openat(directory.Fd(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK
                 ? "another agent holds " + path + "; only one agent may use a state directory"
                 : "cannot lock " + path + ": " + std::strerror(errno);
    close(fd_);
    fd_ = -1;
  }
}

DirectoryLock::~DirectoryLock() {
  // Closing releases the lock. The file stays, since with a new one in its place two agents could
  // each lock their own.
  if (fd_ >= 0) close(fd_);
}

}  // namespace agent
