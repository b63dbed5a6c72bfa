/*
 * Returns a factory that picks the backend by the base's configured kind and keeps its own copy of
 * the paths, so it may outlive the caller's.
 */
#include "backend_factory.h"

#include "process_backend.h"
#include "state_store.h"

namespace agent {

BackendFactory DefaultBackendFactory(AgentPaths paths) {
  return [paths](const BaseConfig& base, std::string& error) -> std::unique_ptr<Backend> {
    if (base.backend == BackendKind::Systemd) {
      std::unique_ptr<Backend> backend = MakeSystemdBackendFor(base.systemd, error);
      // The reason gains the base's name; an empty one stays empty.
      if (!backend && !error.empty()) error = "base " + base.name + ": " + error;
      return backend;
    }
    return std::make_unique<ProcessBackend>(base.processes, paths.stateDirectory,
                                            paths.logDirectory, EscapedFileName(base.name));
  };
}

}  // namespace agent
