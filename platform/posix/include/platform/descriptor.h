// An owned file descriptor, closed when it goes.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

namespace platform::posix {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Closes now, reporting whether everything written reached the file.
  bool Close() { return close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// Writes all of data, going on after a signal or a short write.
bool WriteAll(int fd, std::string_view data);

}  // namespace platform::posix
