// Splitting a text into tokens and reading response files.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cmdline/cmd_line.h"
#include "command_text.h"
#include "platform/platform.h"

namespace cmdline {

namespace {

enum class TokenKind { Option, ResponseFile, Argument };

// An unquoted blank ends every token. An unquoted '/' or '-' also ends an
// option's name, and begins the next option (/BATCH/N:x), but never its
// value: once the option's ':' is in, host names, addresses and base names
// keep their '/' and '-' (/BASE:front-end) up to the next blank.
bool EndsToken(char c, TokenKind kind, bool inValue) {
  return detail::IsWhitespace(c) ||
         (kind == TokenKind::Option && !inValue && (c == '/' || c == '-'));
}

// Copies one token into out with its quotation marks removed and returns its
// length. The character that ends the token is left for the next one. The
// length is a size_t, so tokens longer than 65,535 characters stay whole.
size_t CollectToken(const char*& cursor, TokenKind kind, char* out) {
  size_t length = 0;
  bool inQuotes = false;
  bool inValue = false;
  while (*cursor != '\0' && (inQuotes || !EndsToken(*cursor, kind, inValue))) {
    // The name ends at the first ':', quoted or not (ParseToken splits there).
    if (*cursor == ':') inValue = true;
    if (*cursor == '"' && inQuotes && cursor[1] == '"') {
      out[length++] = '"';
      cursor += 2;
    } else if (*cursor == '"') {
      inQuotes = !inQuotes;
      ++cursor;
    } else {
      out[length++] = *cursor++;
    }
  }
  return length;
}

class OpenFile {
 public:
  explicit OpenFile(const char* name) : handle_(platform::OpenFileForRead(name)) {}
  ~OpenFile() {
    if (IsOpen()) platform::CloseFile(handle_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  bool IsOpen() const { return handle_ != platform::kInvalidFile; }
  platform::FileHandle Handle() const { return handle_; }

 private:
  platform::FileHandle handle_;
};

// The file's contents, zero-terminated, read in one read; null when the file
// cannot be opened, measured or read.
std::unique_ptr<char[]> ReadWholeFile(const char* name) {
  const OpenFile file(name);
  if (!file.IsOpen()) return nullptr;
  const long size = platform::SeekFile(file.Handle(), 0, platform::SeekOrigin::End);
  if (size < 0 || size > kMaxResponseFileSize ||
      platform::SeekFile(file.Handle(), 0, platform::SeekOrigin::Begin) != 0) {
    return nullptr;
  }
  std::unique_ptr<char[]> contents(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
  if (contents == nullptr) return nullptr;
  const long read = platform::ReadFromFile(file.Handle(), contents.get(), size);
  if (read < 0 || read > size) return nullptr;
  // A read that delivers fewer bytes than the size parses what it delivered.
  contents[static_cast<size_t>(read)] = '\0';
  return contents;
}

// Line breaks and tabs become blanks, so a file reads like one line.
void BlankLineBreaks(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '\t' || *text == '\n' || *text == '\r') *text = ' ';
  }
}

}  // namespace

void CmdLine::ParseText(const char* text) {
  if (text == nullptr) return;
  // A parse from the outside starts the count of response files afresh.
  if (responseFileDepth_ == 0) responseFilesRead_ = 0;
  // One scratch buffer for every token of this text; any token fits.
  std::vector<char> scratch(std::strlen(text) + 1);
  const char* cursor = text;
  while (stopParsing_ == 0 && *cursor != '\0') {
    if (detail::IsWhitespace(*cursor)) {
      ++cursor;
    } else {
      ParseToken(cursor, scratch.data());
    }
  }
  tokenStart_ = nullptr;
}

void CmdLine::ParseToken(const char*& cursor, char* scratch) {
  tokenStart_ = cursor;
  TokenKind kind = TokenKind::Argument;
  if (*cursor == '/' || *cursor == '-') {
    kind = TokenKind::Option;
    ++cursor;
  } else if (*cursor == '@') {
    kind = TokenKind::ResponseFile;
    ++cursor;
  }
  scratch[CollectToken(cursor, kind, scratch)] = '\0';

  switch (kind) {
    case TokenKind::Option: {
      // Split after the quotation marks are gone: a ':' never belongs to a name.
      char* colon = std::strchr(scratch, ':');
      if (colon != nullptr) *colon = '\0';
      OnOption(scratch, colon != nullptr ? colon + 1 : nullptr);
      break;
    }
    case TokenKind::ResponseFile:
      ReadResponseFile(scratch);
      break;
    case TokenKind::Argument:
      OnOption("", scratch);
      break;
  }
}

void CmdLine::ReadResponseFile(const char* name) {
  // Nesting and the number of files are bounded, so a file that names itself,
  // even several times over, ends soon.
  if (responseFileDepth_ >= kMaxResponseFileDepth || responseFilesRead_ >= kMaxResponseFiles) {
    responseFileError_ = 1;
    return;
  }
  ++responseFilesRead_;
  const std::unique_ptr<char[]> contents = ReadWholeFile(name);
  if (contents == nullptr) {
    responseFileError_ = 1;
    return;
  }
  BlankLineBreaks(contents.get());
  ++responseFileDepth_;
  ParseText(contents.get());
  --responseFileDepth_;
}

}  // namespace cmdline
