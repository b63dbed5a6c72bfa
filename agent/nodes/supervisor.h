// Keeps the bases as they are wanted. Each base is looked at on its own
// queue, in line with its commands (so that no restart can follow a stop):
// when one of the processes the agent started ends, when its next restart is
// due, and at least once a second while it runs (processes taken over from
// an earlier agent are no children of ours, so only a look finds their end).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.h"
#include "nodes/base_registry.h"
#include "platform/work_queue.h"

namespace agent {

// Told of what the looks did (the metrics); called on the supervisor's thread.
class SupervisionSink {
 public:
  virtual ~SupervisionSink() = default;
  virtual void Restarted(const std::string& base, uint32_t tries) = 0;
};

class Supervisor {
 public:
  // `sink`, if any, outlives the supervisor.
  explicit Supervisor(BaseRegistry& registry, SupervisionSink* sink = nullptr);
  // Stops, if Stop was not called.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Looks at every base soon; `boot`: the agent's first look, which brings
  // back what was running before.
  void LookAtAll(bool boot);
  // These children of the agent were reaped: their bases are looked at.
  void ChildrenEnded(const std::vector<pid_t>& pids);
  // Looks no more; a look already queued on a base does nothing.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Event {
    enum class Kind { All, Boot, Ended, Looked } kind = Kind::All;
    std::vector<int64_t> pids;  // Ended
    std::string base;           // Looked
    Supervision result;         // Looked
  };

  void Run();
  void Handle(Event& event, std::set<std::string>& wanted, bool& boot);
  // Posts one look to the base's queue, unless one waits there already.
  void Look(const std::string& base, bool boot);
  Clock::time_point NextDue() const;

  BaseRegistry& registry_;
  SupervisionSink* const sink_;
  std::atomic<bool> stopped_{false};
  platform::WorkQueue<Event> events_;
  // The supervisor's thread alone uses these.
  std::map<std::string, Clock::time_point> due_;
  std::map<int64_t, std::string> children_;
  std::set<std::string> pending_;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace agent
