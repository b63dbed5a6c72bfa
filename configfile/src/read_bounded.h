// Reading a whole configuration file within kMaxFileBytes, one
// implementation per platform (posix/, win/).
#pragma once

#include <optional>
#include <string>

#include "configfile/toml_file.h"

namespace configfile {

inline Problem FileProblem(std::string text) { return Problem{0, kFileKey, std::move(text)}; }

inline std::string TooLarge() {
  return "is larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB";
}

// The whole file into `text`, or why not. Only a regular file is read: a
// FIFO or a device is looked at, not waited on; read no further than the
// bound, also when the file grows meanwhile.
std::optional<Problem> ReadBounded(const std::string& path, std::string& text,
                                   Writers writers = Writers::Anyone);

}  // namespace configfile
