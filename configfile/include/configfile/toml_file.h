// Reading a TOML configuration file safely, for every reader of ours: only a
// regular file of bounded size, read without blocking, and only a text whose
// keys and nesting stay within bounds reaches the parser. Problems come as
// one line each, "FILE:LINE: KEY: problem", with the same words everywhere.
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "configfile/wipe.h"

namespace configfile {

inline constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
// A file holding a secret (a password) is read up to this: far more than any
// real one, so that a device or a huge file is refused, not read.
inline constexpr size_t kMaxSecretBytes = 4096;
// Dotted parts of one key ("a.b.c" has three), and arrays and inline tables
// inside each other: far beyond any real file, far below what would exhaust
// the parser's stack.
inline constexpr size_t kMaxKeyParts = 32;
inline constexpr size_t kMaxNesting = 16;

// The key of problems that concern the file as a whole and its syntax.
inline constexpr const char* kFileKey = "file";
inline constexpr const char* kSyntaxKey = "syntax";

struct Problem {
  uint32_t line = 0;  // 0: the file as a whole
  std::string key;
  std::string text;
};

// "FILE:LINE: KEY: problem"
std::string Format(const std::string& file, const Problem& problem);

// Exactly one of the two is set.
struct Parsed {
  std::optional<toml::table> root;
  std::optional<Problem> problem;
};

// Reads and parses the file at `path`: a FIFO, device or directory is
// refused without being read, and so is a file over kMaxFileBytes.
Parsed ParseFile(const std::string& path);

// Who may change a file that ReadWhole takes, where the system has owners
// and modes: anyone, or only its owner, being this user or root, as ssh asks
// of its lists of keys (whoever may change one may add a key of their own).
enum class Writers { Anyone, OwnerOnly };

// The whole of a file that is not TOML (a list of keys, say) under the same
// rules: a regular file within `limit` bytes, or the problem. `writers` is
// checked on the file opened, so that nothing swapped in after it is read;
// for Writers::OwnerOnly the path to it is checked too (CheckPathWriters).
std::optional<Problem> ReadWhole(const std::string& path, std::string& text,
                                 Writers writers = Writers::Anyone, size_t limit = kMaxFileBytes);

// The first line of a file holding a secret (a password), without its line
// end: a regular file of at most kMaxSecretBytes that only its owner, this
// user or root, may change (Writers::OwnerOnly), opened without waiting on a
// FIFO. All else read is wiped; a problem never quotes the file's text. The
// caller wipes `secret` with Wipe() after use.
std::optional<Problem> ReadSecretLine(const std::string& path, std::string& secret);

// Whether the file at `path` is reached only through what no one but root and
// this user may change, as ssh checks its keys: each directory from / down to
// the file's, on its real path (links resolved), must belong to root or this
// user and be writable by neither group nor others, unless it is root's and
// sticky (as /tmp), where only an entry's owner may replace that entry. A
// symbolic link on the way counts as the directory holding it does. The
// problem names the first directory that fails and what to run. Nothing to
// check where the system has no owners and modes.
std::optional<Problem> CheckPathWriters(const std::string& path);

// Parses a text already read; `file` names it in the parser's positions.
Parsed ParseText(std::string_view text, const std::string& file);

// The first problem of the text's shape, checked without the parser: a byte
// outside ASCII (toml++ 3.3 reaches undefined behaviour on some non-ASCII
// characters outside strings; others are written as \uXXXX escapes), a key
// of too many dotted parts, too deep a nesting.
std::optional<Problem> CheckShape(std::string_view text);

// The words for a value out of its range or of the wrong type, the same in
// every reader: "must be a whole number from 1 to 10", "expected a string,
// found an integer".
std::string RangeProblem(int64_t low, int64_t high);
std::string TypeProblem(toml::node_type expected, toml::node_type found);

}  // namespace configfile
