// Where a batch run leaves SYSNAME.OUT on Linux. Beside the program as
// always, unless the data directory was named (TALVEN_DATA_DIR, /NDP), or
// the program runs from a system directory, which its user cannot (or, as
// root, should not) write: then the user's own state directory, and only
// when no one else can make the program write elsewhere; never beside an
// installed program.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "owned_directory.h"
#include "platform/platform.h"
#include "system_name_place.h"

namespace tool {

namespace {

// The state directory is the user's alone (XDG base directories), and so
// are the directories made for it.
constexpr mode_t kStateMode = 0700;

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

// $XDG_STATE_HOME/talven, else ~/.local/state/talven; empty when there is
// no home.
std::string UserStateDirectory() {
  std::string base = AbsoluteEnvironment("XDG_STATE_HOME");
  if (base.empty()) {
    const std::string home = HomeDirectory();
    if (home.empty()) return {};
    base = home + "/.local/state";
  }
  return base + "/talven";
}

std::string NotWritten(const std::string& where, bool removed) {
  return std::string("could not write ") + kSystemNameFile + " in " + where +
         (removed ? "" : ", nor remove the old one");
}

// Opened from / one directory at a time, each owned by this user or root
// and writable by no one else, no link of another user followed: a link
// planted by a user cannot make root write into /etc. Created for the user
// alone when missing.
std::string WriteInStateDirectory(std::string_view systemName) {
  const std::string directory = UserStateDirectory();
  if (directory.empty()) {
    return std::string(kSystemNameFile) +
           " not written: no home directory for the per-user state directory, and never "
           "beside an installed program";
  }
  std::string why;
  const platform::posix::Descriptor fd =
      platform::posix::OpenTrustedDirectory(directory, kStateMode, kStateMode, why);
  if (!fd.IsOpen()) return std::string(kSystemNameFile) + " not written: " + why;
  if (platform::posix::ReplaceFileAt(fd.Get(), kSystemNameFile, systemName)) return {};
  const bool removed = unlinkat(fd.Get(), kSystemNameFile, 0) == 0 || errno == ENOENT;
  return NotWritten(directory, removed);
}

}  // namespace

std::string WriteSystemNameFile(const std::string& programDirectory,
                                const std::string& dataDirectory, std::string_view systemName) {
  if (!dataDirectory.empty() && dataDirectory != programDirectory) {
    if (platform::ReplaceFileInDirectory(dataDirectory, kSystemNameFile, systemName)) return {};
    return NotWritten(dataDirectory,
                      platform::RemoveFileInDirectory(dataDirectory, kSystemNameFile));
  }
  if (IsSystemDirectory(programDirectory)) return WriteInStateDirectory(systemName);
  if (platform::ReplaceFileBesideProgram(kSystemNameFile, systemName)) return {};
  return NotWritten("the program's directory",
                    platform::RemoveFileInDirectory({}, kSystemNameFile));
}

}  // namespace tool
