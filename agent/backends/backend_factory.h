// Builds the backend of one configured base.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backends/backend.h"
#include "config/config.h"
#include "support/trusted_directory.h"

namespace agent {

struct AgentPaths {
  TrustedDirectoryPtr stateDirectory;
  TrustedDirectoryPtr logDirectory;
};

// Null with the reason in `error` when the base cannot be served.
using BackendFactory =
    std::function<std::unique_ptr<Backend>(const BaseConfig& base, std::string& error)>;

// Process bases keep <state>/<escaped name>.state and log to
// <log>/<escaped name>.log.
BackendFactory DefaultBackendFactory(AgentPaths paths);

}  // namespace agent
