// This agent was built without the systemd backend.
#include "backend_factory.h"

namespace agent {

std::unique_ptr<Backend> MakeSystemdBackendFor(const SystemdSettings&, std::string& error) {
  error = "the systemd backend is not built into this agent";
  return nullptr;
}

}  // namespace agent
