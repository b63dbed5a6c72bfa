// What /proc tells about a process: enough to recognise the processes the
// agent started, also after a restart, and never to take a reused process id
// for one of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace agent {

struct ProcStat {
  char state = '?';  // 'Z': a zombie, not running any more
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t startTime = 0;  // clock ticks after boot (field 22)
};

// Null when the process does not exist or its line cannot be read.
std::optional<ProcStat> ReadProcStat(pid_t pid);
// Parses one /proc/<pid>/stat line.
std::optional<ProcStat> ParseProcStat(const char* line, size_t size);

// Live (non-zombie) processes whose session id is `session`, the session
// leader itself excluded, that started no earlier than `notBefore`.
std::vector<pid_t> SessionMembers(pid_t session, uint64_t notBefore);

// The processes this agent has started and not yet reaped. Only their ids
// are ever waited for: waitpid(-1) would take other components' children.
class Children {
 public:
  static void Add(pid_t pid);
  // Reaps the child if it has ended, so that /proc then tells whether it
  // still runs. Does nothing for a process that is not our child.
  static void Reap(pid_t pid);
  static void ReapAll();
  // The wait status of a child that has ended since it was added, once;
  // reaps it first if it has ended and was not reaped yet.
  static std::optional<int> TakeWaitStatus(pid_t pid);

 private:
  static void ReapLocked(pid_t pid);
};

}  // namespace agent
