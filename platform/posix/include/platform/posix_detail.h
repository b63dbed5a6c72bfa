// Pieces of the POSIX backend that are pure rules, exposed for their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

// The command line as Windows would show it for these arguments (program name
// first): joined by single blanks, each argument that would otherwise not
// come back whole (empty, or holding whitespace or a quotation mark) quoted,
// inner quotation marks doubled, so that the reader gets it back exactly.
std::string RebuildCommandLine(const std::vector<std::string>& arguments);

// The arguments of a NUL-separated argument block such as /proc/self/cmdline.
std::vector<std::string> SplitArgumentBlock(std::string_view block);

// The shared-object name that stands for a module name: "WTLIPC32.DLL" (any
// case) becomes "libwtlipc32.so", a directory part is kept; other names are
// returned unchanged. nullopt for a ".DLL" name without a stem.
std::optional<std::string> SharedObjectName(std::string_view moduleName);

// Points the global atom table at another directory (tests use a private one).
inline constexpr const char* kAtomDirectoryVariable = "TALVEN_ATOM_DIR";
// The table's file inside that directory.
inline constexpr const char* kAtomTableFile = "global-atoms";

}  // namespace platform::posix
