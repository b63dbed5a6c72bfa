#include "backends/systemd/systemd_backend.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <utility>

#include "backends/systemd/manager_bus.h"

namespace agent {
namespace {

using systemd::BusFailure;
using systemd::ManagerBus;
using systemd::UnitState;

// A unit counts as up while its processes serve, reloading included.
bool IsUp(const UnitState& unit) {
  return unit.activeState == "active" || unit.activeState == "reloading" ||
         unit.activeState == "refreshing";
}

bool IsDown(const UnitState& unit) {
  return unit.activeState == "inactive" || unit.activeState == "failed";
}

// How a failed unit's main process ended, as systemd tells it.
LastExit LastExitOf(const UnitState& unit) {
  constexpr int32_t kKilled = 2;  // CLD_KILLED
  constexpr int32_t kDumped = 3;  // CLD_DUMPED
  LastExit exit;
  exit.signaled = unit.exitKind == kKilled || unit.exitKind == kDumped;
  exit.code = unit.exitStatus;
  exit.when = static_cast<int64_t>(unit.exitWhenUsec / 1000000);
  exit.result = unit.result;
  return exit;
}

BackendResult Failed(const std::string& context, const BusFailure& failure) {
  std::string error = failure.denied ? std::string(kNotPermittedPrefix) : std::string();
  return {false, error + context + failure.reason};
}

BackendResult Failed(std::string error) { return {false, std::move(error)}; }

// A unit systemd does not know fails a start or stop; a masked unit or one
// with a broken unit file can still be stopped, but not started.
BackendResult RefuseUnknown(const std::string& unit, const UnitState& state) {
  if (state.loadState == "not-found") return Failed("unit " + unit + ": not found");
  return {};
}

BackendResult RefuseUnstartable(const std::string& unit, const UnitState& state) {
  if (state.loadState == "loaded") return {};
  if (state.loadState == "not-found") return RefuseUnknown(unit, state);
  return Failed("unit " + unit + ": cannot be started, load state " + state.loadState);
}

// What differs between a start and a stop.
struct Transition {
  const char* method;
  const char* verb;
  BackendResult (*check)(const std::string& unit, const UnitState& state);
  bool (*reached)(const UnitState& state);
  bool reverseOrder;
};

constexpr Transition kStart{"StartUnit", "start", &RefuseUnstartable, &IsUp, false};
constexpr Transition kStop{"StopUnit", "stop", &RefuseUnknown, &IsDown, true};

class SystemdBackend final : public Backend {
 public:
  explicit SystemdBackend(SystemdBaseSettings settings) : settings_(std::move(settings)) {}

  BackendResult Start() override { return Apply(kStart); }
  BackendResult Stop() override { return Apply(kStop); }

  // A unit that cannot be read counts as down: its state is not known, and
  // a status has no room for the reason. A failed unit makes the base failed,
  // with the first failed unit's end; restarts stay systemd's own business.
  BaseStatus Status() override {
    BusFailure failure;
    auto bus = Connect(failure);
    BaseStatus status;
    size_t up = 0;
    size_t down = 0;
    for (const std::string& unit : settings_.units) {
      UnitState state;
      if (!bus || bus->ReadUnit(unit, state)) {
        ++down;
        continue;
      }
      if (state.mainPid != 0) status.pids.push_back(state.mainPid);
      up += IsUp(state) ? 1 : 0;
      down += IsDown(state) ? 1 : 0;
      if (state.activeState == "failed" && status.phase != BasePhase::Failed) {
        status.phase = BasePhase::Failed;
        if (!state.result.empty()) status.lastExit = LastExitOf(state);
      }
    }
    if (up == settings_.units.size() && up > 0) {
      status.state = BaseState::Running;
    } else if (down == settings_.units.size()) {
      status.state = BaseState::Stopped;
    } else {
      status.state = BaseState::Partial;
    }
    return status;
  }

 private:
  std::unique_ptr<ManagerBus> Connect(BusFailure& failure) const {
    return ManagerBus::Connect(settings_.busAddress,
                               std::chrono::milliseconds(settings_.jobTimeoutMs), failure);
  }

  BackendResult Apply(const Transition& transition) const {
    BusFailure failure;
    auto bus = Connect(failure);
    if (!bus) return Failed("", failure);
    std::vector<UnitState> states;
    if (auto result = Inspect(*bus, transition, states); !result.ok) return result;
    std::vector<size_t> order(settings_.units.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (transition.reverseOrder) std::reverse(order.begin(), order.end());
    BackendResult outcome;
    outcome.already = true;
    for (size_t i : order) {
      if (transition.reached(states[i])) continue;
      outcome.already = false;
      if (auto result = RunJob(*bus, transition, settings_.units[i]); !result.ok) return result;
    }
    return outcome;
  }

  // Reads every unit before any job is queued, so that a unit systemd cannot
  // act on fails the whole command before it touches the others.
  BackendResult Inspect(ManagerBus& bus, const Transition& transition,
                        std::vector<UnitState>& states) const {
    states.resize(settings_.units.size());
    for (size_t i = 0; i < settings_.units.size(); ++i) {
      const std::string& unit = settings_.units[i];
      if (auto failure = bus.ReadUnit(unit, states[i])) {
        return Failed("unit " + unit + ": ", *failure);
      }
      if (auto refused = transition.check(unit, states[i]); !refused.ok) return refused;
    }
    return {};
  }

  static BackendResult RunJob(ManagerBus& bus, const Transition& transition,
                              const std::string& unit) {
    const std::string context = std::string(transition.verb) + " of " + unit + ": ";
    std::string result;
    if (auto failure = bus.RunJob(transition.method, unit, result)) {
      return Failed(context, *failure);
    }
    if (result != "done") return Failed(context + "job " + result);
    return {};
  }

  const SystemdBaseSettings settings_;
};

}  // namespace

std::unique_ptr<Backend> MakeSystemdBackend(const SystemdBaseSettings& settings) {
  return std::make_unique<SystemdBackend>(settings);
}

}  // namespace agent
