// The fleet file of svcstat and the console: the network addresses of the systems to ask.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tool {

// One address a line; blanks around it, empty lines and lines that begin
// with '#' are skipped. At most 10000 systems, 255 bytes an address and
// 1 MiB in all. Nothing, after one line on standard error naming the
// program, the file (and the line), when the file cannot be read, breaks a bound or names no
// system.
std::optional<std::vector<std::string>> ReadFleetFile(const char* path, const char* program);

}  // namespace tool
