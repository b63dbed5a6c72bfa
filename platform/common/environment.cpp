// The environment reads the same through the C runtime on every platform.
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

std::optional<std::string> EnvironmentValue(const char* name) {
  if (name == nullptr) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
