/*
 * Reads a regular file whole into a string, and wipes memory. Type, owner, mode and size are all
 * taken from the opened descriptor, so they describe the same file that is then read. The reported
 * size can refuse a file early and sets the first buffer, but the bytes counted while reading
 * decide whether the limit is kept.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/descriptor.h"
#include "read_bounded.h"

namespace configfile {
namespace {

constexpr size_t kProcReadBytes = 4096;

std::optional<Problem> WritersProblem(const struct stat& info) {
  // 022 covers the write bits of group and others: 0664 is refused, 0644 goes on to the owner
  // check.
  if ((info.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return FileProblem(std::string("permissions ") + mode +
                       " are too open: only its owner may change this file (chmod go-w)");
  }
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    return FileProblem("belongs to user " + std::to_string(info.st_uid) +
                       ", neither to this user nor to root");
  }
  return std::nullopt;
}

}  // namespace

// Opened without blocking, so that a FIFO or a device is not waited on.
std::optional<Problem> ReadBounded(const std::string& path, std::string& text, Writers writers,
                                   size_t limit) {
  const platform::posix::Descriptor fd(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.IsOpen()) return FileProblem(std::string("cannot be read: ") + std::strerror(errno));
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) {
    return FileProblem(std::string("cannot be read: ") + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return FileProblem("is not a regular file");
  if (writers == Writers::OwnerOnly) {
    if (std::optional<Problem> problem = WritersProblem(info)) return problem;
  }
  if (static_cast<uint64_t>(info.st_size) > limit) return FileProblem(TooLarge(limit));
  // Files of /proc report no size, and some give their text only to a first
  // read from their start: that read gets room enough for it.
  text.resize(std::max<size_t>(static_cast<size_t>(info.st_size) + 1, kProcReadBytes));
  size_t done = 0;
  while (true) {
    // A full buffer must grow before the next read, since a read into no room returns 0 and would
    // pass for the end of the file. With a limit of 4194304, 4096 doubles up to 4194304, then
    // becomes 4194305; filling that proves the file too large.
    if (done == text.size()) {
      if (text.size() > limit) return FileProblem(TooLarge(limit));
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    const ssize_t got = read(fd.Get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileProblem(std::string("cannot be read: ") + std::strerror(errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  // Needed for small limits, where the first buffer is already larger: with a limit of 100, 300
  // bytes fit into its 4096.
  if (done > limit) return FileProblem(TooLarge(limit));
  text.resize(done);
  return std::nullopt;
}

void Wipe(void* bytes, size_t size) { explicit_bzero(bytes, size); }

}  // namespace configfile
