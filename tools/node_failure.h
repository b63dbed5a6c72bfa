// Why a program's node could not be created, for the line on standard error.
#pragma once

#include <string>

namespace tool {

// The messaging server and the cause when the library tells them, else what
// is known.
std::string NodeFailureCause(const char* nodeName);

}  // namespace tool
