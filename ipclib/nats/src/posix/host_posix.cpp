#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "host.h"

namespace wtlipc_nats::host {
namespace {

// Freed heap the process keeps before giving it back to the system. With the
// default (128 KiB) every message of some tens of KiB makes the allocator
// return memory and fault it in again on the next request, which tripled the
// round trip of a 64 KiB message.
constexpr int kHeapTrimThreshold = 8 << 20;

}  // namespace

std::string SystemConfigPath() { return "/etc/talven/wtlipc.toml"; }

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool IsReadableFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

void KeepFreedHeap() { mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold); }

void ReturnFreedHeap() { malloc_trim(0); }

}  // namespace wtlipc_nats::host
