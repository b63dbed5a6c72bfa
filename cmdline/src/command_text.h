// Text rules of the command-line reader that need no object: the program
// name, the atom hand-off, the IPX fix-up and the directory texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cmdline::detail {

// Blank, tab, line feed, vertical tab, form feed and carriage return; bytes
// from 0x80 up are ordinary characters.
inline bool IsWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where the arguments begin: after the first word, at its ending blank or at
// the end of the text.
size_t ProgramNameEnd(std::string_view text);

// The atom named by the first "/XCL:" in the command line, if there is one.
std::optional<uint16_t> HandOffAtom(std::string_view commandLine);

// Turns the ':' after "IPX::" and eight characters into '.'.
void ApplyIpxFixUp(std::string& address);

// A directory text as stored: with one separator appended unless it is a
// root that already ends in one.
std::string DirectoryText(const std::string& directory);

// The current directory as a directory text; null when it cannot be read or
// is longer than the buffers hold.
std::optional<std::string> CurrentDirectoryText();

// The text to make current for a stored directory: its trailing separator
// dropped unless it is a root. Null when the result is too long.
std::optional<std::string> ChangeTarget(const std::string& directory);

}  // namespace cmdline::detail
