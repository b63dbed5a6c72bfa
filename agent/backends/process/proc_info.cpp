#include "backends/process/proc_info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/parse_number.h"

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
bool ParseNumber(std::string_view text, T& value) {
  const std::optional<T> parsed = platform::ParseNumber<T>(text);
  if (parsed) value = *parsed;
  return parsed.has_value();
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

// Whether a socket address of the kernel's diagnostics (the 32-bit words of
// the address in network order) is one that a connection to 127.0.0.1
// reaches.
bool ReachedFromLoopback(const uint32_t (&word)[4], bool v6) {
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

std::vector<pid_t> SessionMembers(pid_t session, uint64_t notBefore, std::optional<uid_t> uid) {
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
    if (!uid || RealUidOf(process) == uid) members.push_back(pid);
  }
  return members;
}

namespace {

// Bounds on one dump: a few listeners are usual, and the kernel ends each
// dump; these only keep a misbehaving answer from holding the agent.
constexpr int kDiagTimeoutMs = 2000;
constexpr size_t kMaxDiagMessages = 1 << 20;

// Asks the kernel for the TCP listeners of one address family and adds the
// inodes of those on `port` reached from 127.0.0.1; false with `error` set
// when it does not answer.
bool AddListeners(int family, uint16_t port, std::set<uint64_t>& inodes, std::string& error) {
  const Descriptor fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.IsOpen()) {
    error = std::string("cannot open a socket diagnostics socket: ") + strerror(errno);
    return false;
  }
  const timeval timeout{kDiagTimeoutMs / 1000, (kDiagTimeoutMs % 1000) * 1000};
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = static_cast<uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.Get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    error = std::string("cannot ask the kernel for the listeners: ") + strerror(errno);
    return false;
  }
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (size_t messages = 0; messages < kMaxDiagMessages;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = recvfrom(fd.Get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = std::string("no answer from the kernel about the listeners: ") +
              (got < 0 ? strerror(errno) : "empty message");
      return false;
    }
    if (from.nl_pid != 0) continue;  // only the kernel's answers count
    int length = static_cast<int>(got);
    // The kernel's NLMSG_OK compares its unsigned length with our int one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length), ++messages) {
      if (header->nlmsg_seq != ask.header.nlmsg_seq) continue;
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        const int code = header->nlmsg_len >= NLMSG_LENGTH(sizeof *failure) ? -failure->error : 0;
        error = std::string("the kernel refused to list the listeners: ") +
                (code > 0 ? strerror(code) : "unknown error");
        return false;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* listener = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (listener->idiag_state != TCP_LISTEN || ntohs(listener->id.idiag_sport) != port ||
          listener->idiag_inode == 0) {
        continue;
      }
      uint32_t words[4] = {};
      std::memcpy(words, listener->id.idiag_src, sizeof words);
      if (ReachedFromLoopback(words, listener->idiag_family == AF_INET6)) {
        inodes.insert(listener->idiag_inode);
      }
    }
#pragma GCC diagnostic pop
  }
  error = "the kernel's list of listeners did not end";
  return false;
}

}  // namespace

std::optional<std::set<uint64_t>> LoopbackListeners(uint16_t port, std::string& error) {
  std::set<uint64_t> inodes;
  for (const int family : {AF_INET, AF_INET6}) {
    if (!AddListeners(family, port, inodes, error)) return std::nullopt;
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

std::vector<pid_t> Children::ReapAll() {
  std::lock_guard hold(childrenLock);
  std::vector<pid_t> children(ChildSet().begin(), ChildSet().end());
  std::erase_if(children, [](pid_t pid) { return !ReapLocked(pid); });
  return children;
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

bool Children::ReapLocked(pid_t pid) {
  int status = 0;
  const pid_t result = waitpid(pid, &status, WNOHANG);
  if (result == pid || (result < 0 && errno == ECHILD)) ChildSet().erase(pid);
  if (result != pid) return false;
  // Kept for TakeWaitStatus; a few suffice, asked for right after a start.
  std::map<pid_t, int>& ended = EndedChildren();
  if (ended.size() >= kMaxEndedKept) ended.erase(ended.begin());
  ended[pid] = status;
  return true;
}

}  // namespace agent
