// Construction and the start-up sequence of the reader.
#include "cmdline/cmd_line.h"

#include <cstdint>

#include "command_text.h"
#include "platform/platform.h"

namespace cmdline {

namespace {

// The buffers that receive the program path and an atom's text.
constexpr uint32_t kProgramPathSize = 255;
constexpr uint32_t kAtomTextSize = 1024;

// The program file's full path. A path that cannot be read, or does not fit
// whole, gives the empty text: a cut path would name another directory.
std::string ReadProgramPath() {
  char buffer[kProgramPathSize] = {};
  const uint32_t length =
      platform::ModuleFileName(platform::ProgramModule(), buffer, kProgramPathSize);
  if (length == 0 || length >= kProgramPathSize) return {};
  return std::string(buffer, length);
}

// The text handed over through the atom named by "/XCL:", if it names one
// that has a text.
std::optional<std::string> HandedOverText(const std::string& commandLine) {
  const std::optional<uint16_t> atom = detail::HandOffAtom(commandLine);
  if (!atom) return std::nullopt;
  char buffer[kAtomTextSize] = {};
  const uint32_t length = platform::GlobalAtomName(*atom, buffer, kAtomTextSize);
  if (length == 0) return std::nullopt;
  return std::string(buffer, length < kAtomTextSize ? length : kAtomTextSize - 1);
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool SameOptionName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (UpperAscii(*a) != UpperAscii(*b)) return false;
  }
  return *a == *b;
}

CmdLine::CmdLine(int parseNow) {
  if (parseNow != 0) Initialize();
}

CmdLine::~CmdLine() = default;

void CmdLine::Initialize() {
  if (initialized_) return;
  initialized_ = true;

  workingDir_ = detail::CurrentDirectoryText();

  // A command line that cannot be read or converted is parsed as empty.
  const std::string commandLine = platform::AnsiCommandLine().value_or(std::string());
  const std::string programPath = ReadProgramPath();
  const std::optional<std::string> handedOver = HandedOverText(commandLine);
  const std::string& text = handedOver ? *handedOver : commandLine;

  SetProgramDir(programPath);
  SetDataDirFromEnvironment();

  const size_t argumentsStart = detail::ProgramNameEnd(text);
  argumentText_ = text.substr(argumentsStart);
  ParseText(text.c_str() + argumentsStart);
}

}  // namespace cmdline
