// How the agent carries out start and stop for one service base. A backend
// is called for one base by one thread at a time (the base's own queue), but
// backends of different bases run side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

enum class BaseState { Stopped, Running, Partial };

// Where a base stands in its life: what the agent does with it now.
// Unknown: the backend does not tell (a base of none of ours).
enum class BasePhase { Unknown, Stopped, Running, Starting, Restarting, Failed };
enum class WantedState { Unknown, Stopped, Running };

// How a process (or a unit's main process) last ended.
struct LastExit {
  bool signaled = false;
  int code = 0;      // the exit status, or the signal
  int64_t when = 0;  // seconds since the epoch
  // The systemd unit's result ("exit-code", "signal", "timeout" ...);
  // empty for a process of ours.
  std::string result;
};

struct BaseStatus {
  BaseState state = BaseState::Stopped;
  // Process ids of what runs (the main process of each unit for systemd).
  std::vector<int64_t> pids;
  BasePhase phase = BasePhase::Unknown;
  int64_t since = 0;      // seconds since the epoch the phase began; 0: not known
  uint32_t restarts = 0;  // tries in the current restart window
  std::optional<LastExit> lastExit{};
  WantedState wanted = WantedState::Unknown;
};

// What the supervisor hears back from one look at a base.
struct Supervision {
  // When to look again at the latest; none: only when told of an end.
  std::optional<std::chrono::steady_clock::time_point> next;
  // The process group leaders the agent started and that run: their end
  // (SIGCHLD) is a reason to look again at once.
  std::vector<int64_t> children;
  // Restarts tried by this look (the base's processes started again).
  uint32_t restarts = 0;
};

// The outcome of a start or stop. `ok` false carries a one-line reason for
// the audit log; it never holds a secret.
struct BackendResult {
  bool ok = true;
  std::string error;
  // Succeeded without touching anything: the base was already started or
  // already stopped.
  bool already = false;
};

// A failed start or stop whose error begins with this was refused by the
// system (EPERM on a signal or a user switch, or the bus's authorisation)
// rather than failing on its own; "SvcMgr" answers it with a return code of
// its own.
inline constexpr std::string_view kNotPermittedPrefix = "not permitted: ";

inline bool IsNotPermitted(const BackendResult& result) {
  return !result.ok && std::string_view(result.error).starts_with(kNotPermittedPrefix);
}

class Backend {
 public:
  virtual ~Backend() = default;
  // Both are idempotent: starting a running base and stopping a stopped one
  // succeed without touching it. Both return only when the work is done.
  virtual BackendResult Start() = 0;
  virtual BackendResult Stop() = 0;
  virtual BaseStatus Status() = 0;
  // Keeps the base as it is wanted: notes processes that ended, restarts
  // them as the policy says, and at `boot` brings back what was running.
  // Backends whose system supervises them do nothing.
  virtual Supervision Supervise(bool boot) {
    (void)boot;
    return {};
  }
};

}  // namespace agent
