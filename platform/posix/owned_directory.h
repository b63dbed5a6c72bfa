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

// Writes `fileName` in the open directory whole, through a fresh temporary
// file renamed over it: a link at the name is replaced, never followed.
bool ReplaceFileAt(int directory, const char* fileName, std::string_view contents);

}  // namespace platform::posix
