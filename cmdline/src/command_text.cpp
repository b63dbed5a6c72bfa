#include "command_text.h"

#include <cstddef>

#include "cmdline/cmd_line.h"
#include "platform/platform.h"

namespace cmdline::detail {

namespace {

constexpr std::string_view kHandOffPrefix = "/XCL:";

bool IsDirectorySeparator(char c) { return c == '/' || c == platform::DirectorySeparator(); }

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads a decimal number as strtol reads a 32-bit long: leading whitespace, an
// optional sign, digits up to the first other character, no digits giving 0,
// out-of-range values saturating. The width is fixed so that every platform
// finds the same atom.
int32_t ReadLong32(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsWhitespace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[pos] - '0');
  }
  if (negative) return static_cast<int32_t>(magnitude >= kLimit ? -kLimit : -magnitude);
  return static_cast<int32_t>(magnitude >= kLimit ? kLimit - 1 : magnitude);
}

}  // namespace

size_t ProgramNameEnd(std::string_view text) {
  size_t pos = 0;
  // A quoted program path (as Windows writes one that holds a blank) runs to
  // its closing quotation mark; cutting it at its first blank would turn the
  // rest of the path into arguments and its closing quotation mark into an
  // opening one. Inside it two quotation marks stand for one.
  if (!text.empty() && text[0] == '"') {
    pos = 1;
    for (;;) {
      pos = text.find('"', pos);
      if (pos == std::string_view::npos) return text.size();
      if (pos + 1 >= text.size() || text[pos + 1] != '"') break;
      pos += 2;
    }
    ++pos;
  }
  pos = text.find(' ', pos);
  return pos == std::string_view::npos ? text.size() : pos;
}

std::optional<uint16_t> HandOffAtom(std::string_view commandLine) {
  const size_t found = commandLine.find(kHandOffPrefix);
  if (found == std::string_view::npos) return std::nullopt;
  const int32_t number = ReadLong32(commandLine.substr(found + kHandOffPrefix.size()));
  return static_cast<uint16_t>(static_cast<uint32_t>(number) & 0xFFFFu);
}

void ApplyIpxFixUp(std::string& address) {
  constexpr size_t kColonIndex = 13;
  if (address.size() <= kColonIndex || address[kColonIndex] != ':') return;
  if (UpperAscii(address[0]) == 'I' && UpperAscii(address[1]) == 'P' &&
      UpperAscii(address[2]) == 'X') {
    address[kColonIndex] = '.';
  }
}

std::string DirectoryText(const std::string& directory) {
  if (platform::IsRootDirectory(directory)) return directory;
  return directory + platform::DirectorySeparator();
}

std::optional<std::string> CurrentDirectoryText() {
  const std::optional<std::string> current = platform::CurrentDirectory();
  if (!current || current->size() > kMaxDirectoryLength) return std::nullopt;
  return DirectoryText(*current);
}

std::optional<std::string> ChangeTarget(const std::string& directory) {
  std::string target = directory;
  // Only a trailing separator is dropped: a directory given without one
  // (option "NDP" stores its value as written) is entered as it is.
  if (!platform::IsRootDirectory(target) && !target.empty() &&
      IsDirectorySeparator(target.back())) {
    target.pop_back();
  }
  // Longer texts are refused rather than cut into another directory's name.
  if (target.size() > kMaxDirectoryLength) return std::nullopt;
  return target;
}

}  // namespace cmdline::detail
