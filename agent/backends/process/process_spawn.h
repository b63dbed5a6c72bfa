// Starts one configured process: its own session and process group, stdin
// from /dev/null, stdout and stderr into the base's log, its own environment
// and user, and no descriptor of the agent's.
#pragma once

#include <sys/types.h>

#include <string>

#include "config/config.h"

namespace agent {

struct SpawnOutcome {
  pid_t pid = -1;  // set when the program was executed
  bool notPermitted = false;
  std::string error;  // why not, when pid is -1
};

// logFd is appended to by the process; the caller keeps and closes it.
SpawnOutcome SpawnProcess(const ProcessSettings& settings, int logFd);

}  // namespace agent
