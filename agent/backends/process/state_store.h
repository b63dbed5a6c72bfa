// The state directory: one small file per base with the processes the agent
// started for it, so that a restarted agent finds them again, and the lock
// that keeps a second agent away from the same directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/trusted_directory.h"

namespace agent {

// One process the agent started: which entry of the base's list it is, its
// id (also its process group and session id), its start time and the real
// user it runs as. Records of older agents lack the user.
struct ProcessRecord {
  uint32_t index = 0;
  pid_t pid = 0;
  uint64_t startTime = 0;
  std::optional<uint32_t> uid;
  bool operator==(const ProcessRecord&) const = default;
};

// What svcup and svcdown last asked of a base.
enum class Wanted { Stopped, Running };

// A state file's contents. A file of an older agent has no wanted state:
// a base with recorded processes was wanted running then.
struct StateContents {
  std::vector<ProcessRecord> records;
  Wanted wanted = Wanted::Stopped;
};

// A base name as a file name: letters, digits, '-', '_' and '.' stay (a
// leading '.' does not), every other byte becomes %XX; a result too long for
// a file name is cut and ends in a hash of the whole name.
std::string EscapedFileName(const std::string& name);

class StateFile {
 public:
  StateFile(TrustedDirectoryPtr directory, std::string name)
      : directory_(std::move(directory)), name_(std::move(name)) {}
  std::string Path() const { return directory_->Describe(name_); }
  // Lines that do not parse are skipped; a missing file is an empty list,
  // and so is anything but a regular file of the agent's user.
  std::vector<ProcessRecord> Load() const { return Read().records; }
  StateContents Read() const;
  // Written to a temporary file and renamed over the old one; an empty list
  // of a base wanted stopped removes the file. The reason on failure, else
  // empty.
  std::string Save(const std::vector<ProcessRecord>& records,
                   Wanted wanted = Wanted::Stopped) const;

 private:
  TrustedDirectoryPtr directory_;
  std::string name_;
};

// flock(LOCK_EX | LOCK_NB) on <directory>/lock, held until destruction.
class DirectoryLock {
 public:
  explicit DirectoryLock(const TrustedDirectory& directory);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  // Why it is not held.
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace agent
