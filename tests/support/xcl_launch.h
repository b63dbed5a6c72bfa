// xcl_launch <program> <text...>: joins the texts by single blanks, adds the
// result as a global atom, runs the program with the single argument
// "/XCL:<atom>", deletes the atom and exits with the program's exit code.
#pragma once

#include <string>

namespace xcl_launch {

// Exit codes of the launcher's own failures, apart from the program's usual ones.
inline constexpr int kUsageError = 125;
inline constexpr int kCannotStart = 127;

// Runs the program with the one argument and returns its exit code (128 +
// the signal where a signal ended it), or kCannotStart.
int RunToEnd(const std::string& program, const std::string& argument);

}  // namespace xcl_launch
