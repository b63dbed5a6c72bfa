// One connection to systemd's manager object, for the length of one start,
// stop or status call. A connection belongs to the thread that opened it.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace agent::systemd {

// Why a bus operation failed, in one line, and whether the bus or systemd
// refused it for lack of permission.
struct BusFailure {
  std::string reason;
  bool denied = false;
};

struct UnitState {
  std::string loadState;    // "loaded", "not-found", "masked", ...
  std::string activeState;  // "active", "inactive", "failed", "activating", ...
  uint32_t mainPid = 0;     // 0 when nothing runs or the unit is no service
  // How a failed service's main process ended, read only when the unit is
  // "failed": the result word ("exit-code", "signal", "timeout" ...), the
  // kind of end (CLD_EXITED, CLD_KILLED or CLD_DUMPED; 0 when none is known),
  // its status or signal, and when (microseconds since the epoch).
  std::string result;
  int32_t exitKind = 0;
  int32_t exitStatus = 0;
  uint64_t exitWhenUsec = 0;
};

class ManagerBus {
 public:
  // Connects to `address`, or to the system bus when it is empty. Every
  // method call and every wait for a job is bounded by `timeout`.
  static std::unique_ptr<ManagerBus> Connect(const std::string& address,
                                             std::chrono::milliseconds timeout,
                                             BusFailure& failure);
  ~ManagerBus();
  ManagerBus(const ManagerBus&) = delete;
  ManagerBus& operator=(const ManagerBus&) = delete;

  // Loads the unit if systemd has not (a unit it does not know reads as
  // load state "not-found") and reads its state.
  std::optional<BusFailure> ReadUnit(const std::string& unit, UnitState& state);

  // Queues a job with `method` ("StartUnit" or "StopUnit") in mode "replace"
  // and waits for the job's result word ("done", "failed", "canceled", ...).
  std::optional<BusFailure> RunJob(const char* method, const std::string& unit,
                                   std::string& result);

 private:
  ManagerBus(sd_bus* bus, std::chrono::milliseconds timeout);
  std::optional<BusFailure> WatchJobs();
  std::optional<BusFailure> ReadProperty(const std::string& path, const char* interface,
                                         const char* name, std::string& value);
  void ReadServiceEnd(const std::string& path, UnitState& state);
  std::optional<BusFailure> WaitForJob(const std::string& job, std::string& result);
  static int OnJobRemoved(sd_bus_message* message, void* self, sd_bus_error* error);

  sd_bus* bus_;
  sd_bus_slot* jobSlot_ = nullptr;
  std::chrono::milliseconds timeout_;
  // Results of the jobs that ended since the watch began, by job path.
  std::map<std::string, std::string> endedJobs_;
};

}  // namespace agent::systemd
