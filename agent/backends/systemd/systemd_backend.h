// The "systemd" backend: a base is a list of units that systemd starts and
// stops, reached over D-Bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/backend.h"

namespace agent {

struct SystemdBaseSettings {
  // Started in this order, stopped in the reverse one.
  std::vector<std::string> units;
  // The longest wait for one job's result, and for any one bus call.
  uint32_t jobTimeoutMs = 30000;
  // A D-Bus address such as "unix:path=/run/bus"; empty: the system bus.
  std::string busAddress;
};

// Opens one bus connection per call, so backends of different bases may run
// on different threads at the same time.
std::unique_ptr<Backend> MakeSystemdBackend(const SystemdBaseSettings& settings);

}  // namespace agent
