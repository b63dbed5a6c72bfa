#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "host.h"
#include "platform/parse_number.h"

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

// systemd names the journal's stream in $JOURNAL_STREAM as "DEVICE:INODE";
// standard error is that stream unless the process redirected it since.
const char* ErrorLinePrefix() {
  const char* named = std::getenv("JOURNAL_STREAM");
  struct stat error {};
  if (named == nullptr || fstat(STDERR_FILENO, &error) != 0) return "";
  const std::string_view stream(named);
  const size_t colon = stream.find(':');
  if (colon == std::string_view::npos) return "";
  const auto device = platform::ParseNumber<uint64_t>(stream.substr(0, colon));
  const auto inode = platform::ParseNumber<uint64_t>(stream.substr(colon + 1));
  const bool journal = device && inode && *device == static_cast<uint64_t>(error.st_dev) &&
                       *inode == static_cast<uint64_t>(error.st_ino);
  return journal ? "<3>" : "";
}

void KeepFreedHeap() { mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold); }

void ReturnFreedHeap() { malloc_trim(0); }

}  // namespace wtlipc_nats::host
