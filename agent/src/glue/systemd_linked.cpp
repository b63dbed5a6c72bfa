// The systemd backend, built in.
#include "backend_factory.h"
#include "systemd_backend.h"

namespace agent {

std::unique_ptr<Backend> MakeSystemdBackendFor(const SystemdSettings& settings,
                                               std::string& error) {
  // Copied field by field: a setting added to one type reaches the backend only if it is copied
  // here too.
  SystemdBaseSettings base;
  base.units = settings.units;
  base.jobTimeoutMs = settings.jobTimeoutMs;
  base.busAddress = settings.busAddress;
  std::unique_ptr<Backend> backend = MakeSystemdBackend(base);
  // A null result always leaves with a reason.
  if (!backend) error = "the systemd backend cannot serve it";
  return backend;
}

}  // namespace agent
