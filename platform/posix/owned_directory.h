// Opening a directory that a program writes in as its own user (often root)
// so that no one else can make it write elsewhere: the directory and every
// parent are opened one by one from /, a symbolic link followed only where
// no one else may have planted it, and each checked as it is opened.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/descriptor.h"

namespace platform::posix {

// Creates what is missing of the absolute `path` (the directory with `mode`,
// missing parents with `parentMode`), opens it and checks it and every
// parent: a parent must be owned by root or this user and writable by no one
// else unless it is sticky (as /tmp); the directory itself must be owned by
// this user and writable by no one else. A link is followed only where no one
// else may write, or when it is root's or this user's. Not open, with the
// reason in `error` ("PATH is ...; refused").
Descriptor OpenTrustedDirectory(const std::string& path, mode_t mode, mode_t parentMode,
                                std::string& error);

// Whether the open directory `fd` still is as OpenTrustedDirectory requires
// of the directory itself; the reason if not, naming it `path`.
std::string RecheckTrustedDirectory(int fd, const std::string& path);

// How ReplaceFileAt writes `fileName` in an open directory. Every way
// writes a fresh temporary file beside it and renames it over the name: a
// reader sees the old content or the new, never a part; a link at the name
// is replaced, never followed; a write that fails leaves the old content and
// takes the temporary file away.
struct Replacement {
  mode_t mode = 0666;  // of the new file, less the umask
  // Flushed: the file, then the directory, reach the disk before it returns,
  // so that the new content outlives a crash of the system (the agent's
  // state, which decides what it restarts). Not flushed: the tools' note of
  // what the last run reached, where the wait for the disk was a quarter of
  // a whole run.
  bool flushed = false;
  // The directory's only writer (it owns it, or holds its lock): the
  // temporary file is NAME.new, whatever a crash left there removed first.
  // Otherwise each process takes a fresh name of its own.
  bool soleWriter = false;
};

// Which step of a replacement failed, and why.
struct Replaced {
  enum class Failed { Nothing, RemoveLeftover, Create, Write } failed = Failed::Nothing;
  int error = 0;  // errno
  std::string temporary;
  explicit operator bool() const { return failed == Failed::Nothing; }
};

Replaced ReplaceFileAt(int directory, const char* fileName, std::string_view contents,
                       const Replacement& how = {});

}  // namespace platform::posix
