// Where a successful batch run leaves SYSNAME.OUT, one implementation per
// platform (output_place_posix.cpp, output_place_win.cpp).
#pragma once

#include <string>
#include <string_view>

namespace tool {

inline constexpr const char* kSystemNameFile = "SYSNAME.OUT";

// Writes `systemName`, and nothing else, into SYSNAME.OUT for a program in
// `programDirectory` (with its final '/') when the data directory named is
// `dataDirectory` (empty: none). The old file is replaced whole, never
// through a link at its name. Empty when written; else the line to show,
// after the old file was removed where that is safe, so that no script reads
// another run's name as this one's.
std::string WriteSystemNameFile(const std::string& programDirectory,
                                const std::string& dataDirectory, std::string_view systemName);

}  // namespace tool
