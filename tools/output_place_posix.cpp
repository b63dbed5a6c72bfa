// Where a batch run leaves SYSNAME.OUT on Linux. Beside the program as
// always, unless the data directory was named (TALVEN_DATA_DIR, /NDP), or
// the program runs from a system directory, which its user cannot (or, as
// root, should not) write: then the user's own state directory.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tool.h"

namespace tool {

namespace {

bool IsSystemDirectory(const std::string& directory) {
  return directory.starts_with("/usr/") || directory == "/bin/" || directory == "/sbin/";
}

std::string AbsoluteEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string HomeDirectory() {
  std::string home = AbsoluteEnvironment("HOME");
  if (!home.empty()) return home;
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/' ? entry->pw_dir
                                                                                 : "";
}

// $XDG_STATE_HOME/talven, else ~/.local/state/talven, created for the user
// alone when missing; empty when there is no home.
std::string UserStateDirectory() {
  std::string base = AbsoluteEnvironment("XDG_STATE_HOME");
  if (base.empty()) {
    const std::string home = HomeDirectory();
    if (home.empty()) return {};
    base = home + "/.local/state";
  }
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  const std::string directory = base + "/talven";
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return directory;
}

}  // namespace

std::string SystemNameDirectory(const ToolCmdLine& options) {
  const std::string program = options.ProgramDir() != nullptr ? options.ProgramDir() : "";
  const std::string data = options.DataDir() != nullptr ? options.DataDir() : "";
  if (!data.empty() && data != program) return data;
  if (IsSystemDirectory(program)) return UserStateDirectory();
  return {};
}

}  // namespace tool
