// Windows has no POSIX owners and modes on the way to a file: who may change
// it is up to the access rights of its folders.
#include "read_bounded.h"

namespace configfile {

std::optional<Problem> CheckPathWriters(const std::string&) { return std::nullopt; }

}  // namespace configfile
