// A directory the agent writes in as its own user (often root): the state
// and log directories. It is opened once and checked: owned by the agent's
// user and writable by no one else, so that no one else can plant a link or
// a forged file in it. Every file in it is then opened relative to that
// descriptor, never through a symbolic link.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/descriptor.h"

namespace agent {

class TrustedDirectory {
 public:
  // Creates what is missing of `path` (the directory with `mode`, missing
  // parents with 0755), opens it and checks it and every parent: a parent
  // must be owned by root or the agent's user and writable by no one else
  // unless it is sticky (as /tmp). Null with the reason in `error`.
  static std::shared_ptr<const TrustedDirectory> Open(const std::string& path, mode_t mode,
                                                      std::string& error);

  int Fd() const { return fd_.Get(); }
  // Whether the directory is still as Open() required; the reason if not.
  std::string Recheck() const;

  // <name> for appending, created with `mode` when missing: only a regular
  // file of the agent's user, never through a link. Not open, with the
  // reason, otherwise.
  platform::posix::Descriptor OpenForAppend(const std::string& name, mode_t mode,
                                            std::string& error) const;
  // <name> for reading: as above; not open when missing or not such a file.
  platform::posix::Descriptor OpenForReading(const std::string& name) const;
  // Writes <name> whole through a fresh temporary file renamed over it.
  std::string Replace(const std::string& name, const std::string& text, mode_t mode) const;
  // Removes <name>; missing is no error.
  std::string Remove(const std::string& name) const;
  // "<path>/<name>", for messages.
  std::string Describe(const std::string& name) const { return path_ + "/" + name; }

 private:
  TrustedDirectory(std::string path, platform::posix::Descriptor fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  platform::posix::Descriptor fd_;
};

using TrustedDirectoryPtr = std::shared_ptr<const TrustedDirectory>;

}  // namespace agent
