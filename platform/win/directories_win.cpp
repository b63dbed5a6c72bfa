// Drives, directories and the environment through the C runtime.
#include <direct.h>

#include <cstdlib>
#include <memory>

#include "platform/platform.h"

namespace platform {
namespace {

// Drive number of a drive letter (A = 1), or 0 for any other character.
int DriveNumber(char letter) {
  if (letter >= 'a' && letter <= 'z') return letter - 'a' + 1;
  if (letter >= 'A' && letter <= 'Z') return letter - 'A' + 1;
  return 0;
}

}  // namespace

char DirectorySeparator() { return '\\'; }

bool IsRootDirectory(const std::string& directory) { return directory.size() == 3; }

bool IsProgramPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

bool SelectDriveOf(const std::string& directory) {
  if (directory.empty()) return false;
  const int drive = DriveNumber(directory.front());
  return drive != 0 && _chdrive(drive) == 0;
}

std::optional<std::string> CurrentDirectory() {
  // The runtime allocates a buffer of the length needed.
  const std::unique_ptr<char, decltype(&std::free)> directory(_getcwd(nullptr, 0), &std::free);
  if (!directory) return std::nullopt;
  return std::string(directory.get());
}

bool ChangeDirectory(const char* directory) {
  return directory != nullptr && _chdir(directory) == 0;
}

}  // namespace platform
