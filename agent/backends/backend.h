// How the agent carries out start and stop for one service base. A backend
// is called for one base by one thread at a time (the base's own queue), but
// backends of different bases run side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

enum class BaseState { Stopped, Running, Partial };

struct BaseStatus {
  BaseState state = BaseState::Stopped;
  // Process ids of what runs (the main process of each unit for systemd).
  std::vector<int64_t> pids;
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
};

}  // namespace agent
