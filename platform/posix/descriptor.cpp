/*
 * Keeps writing the remaining bytes until none are left or a write fails.
 */
#include "platform/descriptor.h"

#include <cerrno>

namespace platform::posix {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    // Zero counts as failure, since retrying could spin forever; earlier bytes stay written.
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace platform::posix
