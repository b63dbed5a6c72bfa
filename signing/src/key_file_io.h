// The parts of the key files that differ between POSIX systems and Windows:
// reading a private key file with its owner and mode checked, creating a new
// file that only its owner can read, and wiping secrets from memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace signing::detail {

// The largest private key file read; a real one is about 100 bytes.
inline constexpr size_t kMaxPrivateKeyFileSize = 4096;

// Reads the whole private key file at `path` into `buffer` (at most
// `capacity` bytes), refusing what is not a regular file and, where the
// system has owners and modes, a file that others may read or that belongs
// to neither this user nor root. Empty on success, else "PATH: what".
std::string ReadPrivateKeyFile(const std::string& path, char* buffer, size_t capacity,
                               size_t& length);

// Creates `path`, which must not exist, readable and writable by its owner
// only, and writes `text` to disk. Removes the file again when that fails.
// Empty on success, else "PATH: what".
std::string WriteNewPrivateFile(const std::string& path, std::string_view text);

}  // namespace signing::detail
