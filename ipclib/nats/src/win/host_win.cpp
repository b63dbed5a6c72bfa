#include <windows.h>

#include <cstdlib>

#include "host.h"

namespace wtlipc_nats::host {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// %ProgramData%\talven\wtlipc.toml
std::string SystemConfigPath() {
  char data[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA("ProgramData", data, sizeof data);
  const std::string root =
      length > 0 && length < sizeof data ? std::string(data, length) : "C:\\ProgramData";
  return root + "\\talven\\wtlipc.toml";
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsReadableFile(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// "C:\x", "C:/x" and "\\server\share\x"; "\x" alone depends on the drive.
bool IsAbsolutePath(const std::string& path) {
  if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

std::string DirectoryOf(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return ".";
  if (separator == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}

std::string HomeDirectory() {
  const char* home = std::getenv("USERPROFILE");
  return home != nullptr ? home : "";
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory + "\\" + name;
}

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

// No journal on Windows: its lines carry no priority.
const char* ErrorLinePrefix() { return ""; }

// The Windows heap has no threshold to raise and nothing to trim on demand.
void KeepFreedHeap() {}

void ReturnFreedHeap() {}

}  // namespace wtlipc_nats::host
