// Reading a whole configuration file within kMaxFileBytes, one
// implementation per platform (posix/, win/).
#pragma once

#include <optional>
#include <string>

#include "configfile/toml_file.h"
#include "configfile/wipe.h"

namespace configfile {

inline Problem FileProblem(std::string text) { return Problem{0, kFileKey, std::move(text)}; }

inline std::string TooLarge(size_t limit) {
  constexpr size_t kMiB = 1024 * 1024;
  return "is larger than " + (limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                                : std::to_string(limit) + " bytes");
}

// The whole file into `text`, or why not. Only a regular file is read: a
// FIFO or a device is looked at, not waited on; read no further than the
// bound (`limit` bytes), also when the file grows meanwhile. The text is
// grown only when the file grows while read: a caller that reserves
// `limit` + 1 bytes leaves no copy behind in freed memory.
std::optional<Problem> ReadBounded(const std::string& path, std::string& text,
                                   Writers writers = Writers::Anyone, size_t limit = kMaxFileBytes);

}  // namespace configfile
