// What /proc tells about a process: enough to recognise the processes the
// agent started, also after a restart, and never to take a reused process id
// for one of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace agent {

struct ProcStat {
  char state = '?';  // 'Z': a zombie, not running any more
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t startTime = 0;  // clock ticks after boot (field 22)
  uid_t realUid = 0;       // from /proc/<pid>/status
};

// Null when the process does not exist or its files cannot be read. Both
// files are read through one open directory of the process, so that they
// tell of the same process even if its id is reused meanwhile.
std::optional<ProcStat> ReadProcStat(pid_t pid);
// Parses one /proc/<pid>/stat line.
std::optional<ProcStat> ParseProcStat(const char* line, size_t size);
// The real user id from the "Uid:" line of a /proc/<pid>/status text.
std::optional<uid_t> ParseRealUid(const char* text, size_t size);

// Live (non-zombie) processes whose session id is `session`, the session
// leader itself excluded, that started no earlier than `notBefore` and run
// as the real user `uid` (any user when it is null).
std::vector<pid_t> SessionMembers(pid_t session, uint64_t notBefore, std::optional<uid_t> uid);

// The socket inodes of the TCP listeners on `port` that a connection to
// 127.0.0.1 reaches (bound to 127.0.0.1, ::ffff:127.0.0.1 or a wildcard
// address), as the kernel's socket diagnostics tell them (listeners only, so
// the answer stays small however many connections the system has); null
// with `error` set when the kernel does not answer.
std::optional<std::set<uint64_t>> LoopbackListeners(uint16_t port, std::string& error);
// Whether the process holds a descriptor of one of these sockets.
bool HoldsSocket(pid_t pid, const std::set<uint64_t>& inodes);

// The processes this agent has started and not yet reaped. Only their ids
// are ever waited for: waitpid(-1) would take other components' children.
class Children {
 public:
  static void Add(pid_t pid);
  // Reaps the child if it has ended, so that /proc then tells whether it
  // still runs. Does nothing for a process that is not our child.
  static void Reap(pid_t pid);
  // The children reaped now.
  static std::vector<pid_t> ReapAll();
  // The wait status of a child that has ended since it was added, once;
  // reaps it first if it has ended and was not reaped yet.
  static std::optional<int> TakeWaitStatus(pid_t pid);

 private:
  static bool ReapLocked(pid_t pid);
};

}  // namespace agent
