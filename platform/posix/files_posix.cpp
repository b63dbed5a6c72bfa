// Files through the POSIX descriptor calls. Share modes have no meaning here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {
namespace {

int ToDescriptor(FileHandle file) { return static_cast<int>(file); }

bool IsDescriptor(FileHandle file) { return file >= 0 && file <= INT32_MAX; }

int ToWhence(SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::Current:
      return SEEK_CUR;
    case SeekOrigin::End:
      return SEEK_END;
    case SeekOrigin::Begin:
      break;
  }
  return SEEK_SET;
}

}  // namespace

// Only a regular file is opened: a directory reports an absurd size, and a
// FIFO or a device can block or never end. Opening does not block (a FIFO
// without a writer would); the flag means nothing for a regular file.
FileHandle OpenFileForRead(const char* path) {
  if (path == nullptr) return kInvalidFile;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidFile;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return kInvalidFile;
  }
  return FileHandle{fd};
}

long SeekFile(FileHandle file, long offset, SeekOrigin origin) {
  if (!IsDescriptor(file)) return -1;
  const off_t position = lseek(ToDescriptor(file), offset, ToWhence(origin));
  return position < 0 ? -1 : static_cast<long>(position);
}

// Reads until count bytes or the end of the file, as one call on Windows does.
long ReadFromFile(FileHandle file, void* buffer, long count) {
  if (!IsDescriptor(file) || count < 0 || (buffer == nullptr && count > 0)) return -1;
  auto* bytes = static_cast<char*>(buffer);
  long total = 0;
  while (total < count) {
    const ssize_t got = read(ToDescriptor(file), bytes + total, static_cast<size_t>(count - total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return total > 0 ? total : -1;
    if (got == 0) break;
    total += got;
  }
  return total;
}

void CloseFile(FileHandle file) {
  if (IsDescriptor(file)) close(ToDescriptor(file));
}

}  // namespace platform
