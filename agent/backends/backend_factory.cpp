/*
 * Chooses by the configured kind how a base is served: systemd bases go through a helper that can
 * fail with a reason, while any other kind gets a process backend built directly from the base's
 * settings and the captured directories.
 */
#include "backends/backend_factory.h"

#include "backends/process/process_backend.h"
#include "backends/process/state_store.h"
#include "backends/systemd/systemd_backend.h"

namespace agent {
namespace {

std::unique_ptr<Backend> MakeSystemdBackendFor(const SystemdSettings& settings,
                                               std::string& error) {
  SystemdBaseSettings base;
  base.units = settings.units;
  base.jobTimeoutMs = settings.jobTimeoutMs;
  base.busAddress = settings.busAddress;
  std::unique_ptr<Backend> backend = MakeSystemdBackend(base);
  if (!backend) error = "the systemd backend cannot serve it";
  return backend;
}

}  // namespace

BackendFactory DefaultBackendFactory(AgentPaths paths) {
  // Captured by copy, because the returned function outlives this call's parameter.
  return [paths](const BaseConfig& base, std::string& error) -> std::unique_ptr<Backend> {
    if (base.backend == BackendKind::Systemd) {
      std::unique_ptr<Backend> backend = MakeSystemdBackendFor(base.systemd, error);
      // Names the base in the reason, so "db" gives "base db: the systemd backend cannot serve
      // it".
      if (!backend && !error.empty()) error = "base " + base.name + ": " + error;
      return backend;
    }
    // The escaped name forms the state and log file names; the plain one is for the supervisor's
    // log notes.
    return std::make_unique<ProcessBackend>(base.processes, paths.stateDirectory,
                                            paths.logDirectory, EscapedFileName(base.name),
                                            base.restart, base.name);
  };
}

}  // namespace agent
