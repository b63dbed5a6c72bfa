#include "proc_info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "configfile/toml_file.h"
#include "descriptor.h"

namespace agent {
namespace {

std::mutex childrenLock;
std::set<pid_t>& ChildSet() {
  static std::set<pid_t> children;
  return children;
}
// Wait statuses of reaped children not yet asked for, by process id.
std::map<pid_t, int>& EndedChildren() {
  static std::map<pid_t, int> ended;
  return ended;
}
constexpr size_t kMaxEndedKept = 256;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

template <typename T>
bool ParseNumber(std::string_view text, T& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

using platform::posix::Descriptor;

// At most `limit` bytes of a file under an open directory; empty when it
// cannot be read.
std::string ReadSmall(int directory, const char* name, size_t limit) {
  const Descriptor fd(openat(directory, name, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.IsOpen()) return text;
  text.resize(limit);
  size_t done = 0;
  while (done < limit) {
    const ssize_t got = read(fd.Get(), text.data() + done, limit - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  return text;
}

// Whitespace-separated fields of one line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t position = 0;
  while (position < line.size()) {
    const size_t start = line.find_first_not_of(" \t", position);
    if (start == std::string_view::npos) break;
    const size_t end = line.find_first_of(" \t", start);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    fields.push_back(line.substr(start, stop - start));
    position = stop;
  }
  return fields;
}

constexpr std::string_view kListen = "0A";  // TCP_LISTEN as /proc/net/tcp shows it

// Whether an address of /proc/net/tcp{,6} (the 32-bit words of the address
// in network order, each printed as a host-order number) is one that a
// connection to 127.0.0.1 reaches.
bool ReachedFromLoopback(std::string_view hex, bool v6) {
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  uint32_t word[4] = {};
  for (size_t i = 0; i < words; ++i) {
    if (!ParseNumber(hex.substr(i * 8, 8), word[i], 16)) return false;
  }
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (!v6) return word[0] == loopback || word[0] == 0;
  const bool wildcard = word[0] == 0 && word[1] == 0 && word[2] == 0 && word[3] == 0;
  const bool mappedLoopback =
      word[0] == 0 && word[1] == 0 && word[2] == htonl(0xffff) && word[3] == loopback;
  return wildcard || mappedLoopback;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(const char* line, size_t size) {
  const std::string_view text(line, size);
  // The command name may hold anything, ')' included: the fields start after
  // the last one.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::array<std::string_view, 20> fields{};
  size_t count = 0;
  size_t position = close + 1;
  while (count < fields.size() && position < text.size()) {
    while (position < text.size() && text[position] == ' ') ++position;
    const size_t end = text.find_first_of(" \n", position);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > position) fields[count++] = text.substr(position, stop - position);
    position = stop;
  }
  // fields[0] is field 3 (state), so field N is fields[N - 3].
  ProcStat stat;
  if (count < fields.size() || fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  if (!ParseNumber(fields[1], stat.parent) || !ParseNumber(fields[2], stat.group) ||
      !ParseNumber(fields[3], stat.session) || !ParseNumber(fields[19], stat.startTime)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<uid_t> ParseRealUid(const char* text, size_t size) {
  const std::string_view whole(text, size);
  const size_t at = whole.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = whole.find('\n', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // Real, effective, saved and file-system user ids.
  const std::vector<std::string_view> fields = Fields(whole.substr(at + 6, end - at - 6));
  uid_t uid = 0;
  if (fields.size() != 4 || !ParseNumber(fields[0], uid)) return std::nullopt;
  return uid;
}

namespace {

// /proc/<pid> opened: its files then tell of this process alone, also if the
// id is reused meanwhile.
Descriptor OpenProcess(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return Descriptor(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<ProcStat> StatOf(const Descriptor& process) {
  const std::string line = ReadSmall(process.Get(), "stat", 1024);
  return ParseProcStat(line.data(), line.size());
}

// The user comes early in the file; the lines after it may be long.
std::optional<uid_t> RealUidOf(const Descriptor& process) {
  const std::string status = ReadSmall(process.Get(), "status", 4096);
  return ParseRealUid(status.data(), status.size());
}

}  // namespace

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const Descriptor process = OpenProcess(pid);
  if (!process.IsOpen()) return std::nullopt;
  std::optional<ProcStat> stat = StatOf(process);
  const std::optional<uid_t> uid = stat ? RealUidOf(process) : std::nullopt;
  if (!uid) return std::nullopt;
  stat->realUid = *uid;
  return stat;
}

std::vector<pid_t> SessionMembers(pid_t session, uint64_t notBefore, uid_t uid) {
  std::vector<pid_t> members;
  const std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return members;
  while (const dirent* entry = readdir(proc.get())) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(entry->d_name), pid) || pid == session) continue;
    const Descriptor process = OpenProcess(pid);
    if (!process.IsOpen()) continue;
    const std::optional<ProcStat> stat = StatOf(process);
    if (!stat || stat->session != session || stat->state == 'Z' || stat->startTime < notBefore) {
      continue;
    }
    // The user only of those in the session: most processes are not.
    if (RealUidOf(process) == uid) members.push_back(pid);
  }
  return members;
}

void ParseLoopbackListeners(const std::string& text, bool v6, uint16_t port,
                            std::set<uint64_t>& inodes) {
  size_t position = text.find('\n');  // after the heading
  while (position != std::string::npos && position < text.size()) {
    const size_t end = text.find('\n', position + 1);
    const std::string_view line = std::string_view(text).substr(
        position + 1, (end == std::string::npos ? text.size() : end) - position - 1);
    position = end;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 10 || fields[3] != kListen) continue;
    const size_t colon = fields[1].find(':');
    uint16_t localPort = 0;
    uint64_t inode = 0;
    if (colon == std::string_view::npos ||
        !ParseNumber(fields[1].substr(colon + 1), localPort, 16) || localPort != port ||
        !ReachedFromLoopback(fields[1].substr(0, colon), v6) || !ParseNumber(fields[9], inode) ||
        inode == 0) {
      continue;
    }
    inodes.insert(inode);
  }
}

std::optional<std::set<uint64_t>> LoopbackListeners(uint16_t port, std::string& error) {
  std::set<uint64_t> inodes;
  for (const bool v6 : {false, true}) {
    const std::string path = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    std::string text;
    if (const auto problem = configfile::ReadWhole(path, text)) {
      // No IPv6 in this system: nothing listens there.
      if (v6 && access(path.c_str(), F_OK) != 0) break;
      error = path + " " + problem->text;
      return std::nullopt;
    }
    ParseLoopbackListeners(text, v6, port, inodes);
  }
  return inodes;
}

bool HoldsSocket(pid_t pid, const std::set<uint64_t>& inodes) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  const std::unique_ptr<DIR, DirCloser> fds(opendir(path.c_str()));
  if (!fds) return false;
  while (const dirent* entry = readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    std::array<char, 64> target{};
    const ssize_t length =
        readlinkat(dirfd(fds.get()), entry->d_name, target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) continue;
    std::string_view link(target.data(), static_cast<size_t>(length));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    uint64_t inode = 0;
    if (ParseNumber(link.substr(8, link.size() - 9), inode) && inodes.count(inode) != 0)
      return true;
  }
  return false;
}

void Children::Add(pid_t pid) {
  std::lock_guard hold(childrenLock);
  ChildSet().insert(pid);
  EndedChildren().erase(pid);  // a status kept for this id was an older process's
}

void Children::Reap(pid_t pid) {
  std::lock_guard hold(childrenLock);
  if (ChildSet().count(pid) != 0) ReapLocked(pid);
}

void Children::ReapAll() {
  std::lock_guard hold(childrenLock);
  std::vector<pid_t> children(ChildSet().begin(), ChildSet().end());
  for (const pid_t pid : children) ReapLocked(pid);
}

std::optional<int> Children::TakeWaitStatus(pid_t pid) {
  std::lock_guard hold(childrenLock);
  // The child may have become a zombie only after the last reap, when /proc
  // already told it had ended: reap it now, or its status would be lost.
  if (ChildSet().count(pid) != 0) ReapLocked(pid);
  const auto found = EndedChildren().find(pid);
  if (found == EndedChildren().end()) return std::nullopt;
  const int status = found->second;
  EndedChildren().erase(found);
  return status;
}

void Children::ReapLocked(pid_t pid) {
  int status = 0;
  const pid_t result = waitpid(pid, &status, WNOHANG);
  if (result == pid || (result < 0 && errno == ECHILD)) ChildSet().erase(pid);
  if (result != pid) return;
  // Kept for TakeWaitStatus; a few suffice, asked for right after a start.
  std::map<pid_t, int>& ended = EndedChildren();
  if (ended.size() >= kMaxEndedKept) ended.erase(ended.begin());
  ended[pid] = status;
}

}  // namespace agent
