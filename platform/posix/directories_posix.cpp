// Directories and the environment. Linux has no drives: selecting one always
// succeeds, and the only root is "/".
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

char DirectorySeparator() { return '/'; }

bool IsRootDirectory(const std::string& directory) { return directory == "/"; }

bool IsProgramPathSeparator(char c) { return c == '/'; }

bool SelectDriveOf(const std::string& /*directory*/) { return true; }

std::optional<std::string> CurrentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;
    buffer.assign(buffer.size() * 2, '\0');
  }
}

bool ChangeDirectory(const char* directory) {
  return directory != nullptr && chdir(directory) == 0;
}

}  // namespace platform
