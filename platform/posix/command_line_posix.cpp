// The process command line, rebuilt from the process's arguments in the form
// Windows hands it over, so that the same characters give the same tokens on
// both platforms, and each argument reaches the reader exactly as passed:
// every byte but NUL can be carried in quotation marks. The "ANSI code page"
// is the bytes as given.
#include <fstream>
#include <iterator>

#include "platform/platform.h"
#include "platform/posix_detail.h"

namespace platform {
namespace posix {
namespace {

// The characters the command-line reader splits tokens at.
bool IsWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An argument stays one token, with every character, unless it is empty or
// holds whitespace (which would split it) or a quotation mark (which would
// open a quotation that takes in what follows, or vanish).
bool NeedsQuotes(std::string_view text) {
  if (text.empty()) return true;
  for (const char c : text) {
    if (IsWhitespace(c) || c == '"') return true;
  }
  return false;
}

bool IsTokenPrefix(char c) { return c == '/' || c == '-' || c == '@'; }

// The text in quotation marks, inner quotation marks doubled.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendArgument(std::string& out, std::string_view argument) {
  if (!NeedsQuotes(argument)) {
    out += argument;
    return;
  }
  // The prefix stays outside, so an option or response file stays one.
  if (!argument.empty() && IsTokenPrefix(argument.front())) {
    out += argument.front();
    argument.remove_prefix(1);
  }
  AppendQuoted(out, argument);
}

}  // namespace

std::string RebuildCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      // The program name is quoted whole, prefix and all, as Windows does.
      if (NeedsQuotes(arguments[0])) {
        AppendQuoted(line, arguments[0]);
      } else {
        line += arguments[0];
      }
      continue;
    }
    line += ' ';
    AppendArgument(line, arguments[i]);
  }
  return line;
}

std::vector<std::string> SplitArgumentBlock(std::string_view block) {
  std::vector<std::string> arguments;
  while (!block.empty()) {
    const size_t end = block.find('\0');
    arguments.emplace_back(block.substr(0, end));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return arguments;
}

}  // namespace posix

std::optional<std::string> AnsiCommandLine() {
  // /proc holds the arguments even before main runs.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string block{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || block.empty()) return std::nullopt;
  return posix::RebuildCommandLine(posix::SplitArgumentBlock(block));
}

}  // namespace platform
