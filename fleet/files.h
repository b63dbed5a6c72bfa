// The generator's files: read whole, written only when their text or mode
// changes (a new file beside, then renamed over), and their digests.
#pragma once

#include <sys/types.h>

#include <string>

namespace fleet {

// The whole file, a regular one within configfile's bound; empty when it
// cannot be read.
std::string ReadText(const std::string& path);
// The SHA-256 of `text` in hexadecimal, through the signing library.
std::string Sha256Hex(const std::string& text);
// Writes `text` with `mode` unless the file holds it already with that
// mode; the directories on the way are made (0755). Empty on success, else
// the problem.
std::string WriteIfChanged(const std::string& path, const std::string& text, mode_t mode);
// Makes `path` and the directories above it; `path` itself gets `mode`.
std::string MakeDirectory(const std::string& path, mode_t mode);
// Makes the directories of `path` that are missing, each with `mode`; leaves
// those that exist as they are.
std::string MakeDirectories(const std::string& path, mode_t mode);
// The permission bits of a file; -1 when it is not there.
int FileMode(const std::string& path);

}  // namespace fleet
