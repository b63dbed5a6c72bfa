#include "proc_info.h"

#include <dirent.h>
#include <fcntl.h>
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
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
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

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> buffer{};
  const ssize_t length = read(fd, buffer.data(), buffer.size());
  close(fd);
  if (length <= 0) return std::nullopt;
  return ParseProcStat(buffer.data(), static_cast<size_t>(length));
}

std::vector<pid_t> SessionMembers(pid_t session, uint64_t notBefore) {
  std::vector<pid_t> members;
  const std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return members;
  while (const dirent* entry = readdir(proc.get())) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(entry->d_name), pid) || pid == session) continue;
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    if (stat && stat->session == session && stat->state != 'Z' && stat->startTime >= notBefore) {
      members.push_back(pid);
    }
  }
  return members;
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
