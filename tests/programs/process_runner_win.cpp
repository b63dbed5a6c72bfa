/*
 * Starts the program with CreateProcessA, its output redirected to two inheritable files, then
 * waits for it and reads them back. Arguments must first be joined into one command line and the
 * environment flattened into one block, which the helpers do.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstring>
#include <map>

#include "process_runner.h"

namespace testing_support {

namespace {

// Writes an argument the way the Linux build rebuilds its command line, so
// that the same arguments give the same tokens on both platforms: one that is
// empty or holds whitespace or a quotation mark is quoted after its leading
// '/', '-' or '@', inner quotation marks doubled.
std::string Quote(const std::string& word, bool isProgram) {
  // The program's path takes no prefix, so its quotes enclose all of it. As arguments, /a b
  // becomes /"a b" and a"b becomes "a""b".
  if (!word.empty() && word.find_first_of(" \t\n\v\f\r\"") == std::string::npos) return word;
  size_t prefix = (!isProgram && !word.empty() && std::strchr("/-@", word[0])) ? 1 : 0;
  std::string quoted = word.substr(0, prefix) + '"';
  for (size_t i = prefix; i < word.size(); ++i) {
    quoted += word[i];
    if (word[i] == '"') quoted += '"';
  }
  return quoted + '"';
}

// The test's environment with the options' values added, as a block of
// "name=value" texts ended by an empty one.
std::string EnvironmentBlock(const ProcessOptions& options) {
  std::map<std::string, std::string> values;
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
      // The search starts at the second character because Windows keeps entries such as
      // "=C:=C:\dir", whose names begin with an equals sign.
      const char* equals = std::strchr(entry + 1, '=');
      if (equals != nullptr) values[std::string(entry, equals)] = equals + 1;
    }
    FreeEnvironmentStringsA(block);
  }
  // Comes after the inherited values, so an option with the same name replaces them.
  for (const auto& [name, value] : options.environment) values[name] = value;
  std::string text;
  for (const auto& [name, value] : values) text += name + "=" + value + '\0';
  // The last entry already ends in a zero byte; this second one marks the end of the block.
  return text + '\0';
}

// The TRUE makes the handle inheritable; without it the child could not use the file as its
// output.
HANDLE CreateInheritableFile(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  return CreateFileA(path.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessResult RunProcess(const std::filesystem::path& program, const ProcessOptions& options,
                         const std::filesystem::path& scratchDirectory) {
  const auto outPath = scratchDirectory / "stdout.txt";
  const auto errPath = scratchDirectory / "stderr.txt";
  ProcessResult result;
  HANDLE out = CreateInheritableFile(outPath);
  HANDLE err = CreateInheritableFile(errPath);
  std::string commandLine = Quote(program.string(), true);
  for (const std::string& word : options.arguments) commandLine += " " + Quote(word, false);
  std::string environment = EnvironmentBlock(options);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const std::string directory = options.workingDirectory.string();
  // The TRUE passes on the inheritable handles, and the zero flags mean the environment block is
  // read as ANSI text. A null directory leaves the child in the test's own. If the start fails,
  // exitCode remains -1.
  if (CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                     environment.data(), directory.empty() ? nullptr : directory.c_str(), &startup,
                     &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // Codes above the int range turn negative: an access violation, 0xC0000005, shows as
    // -1073741819.
    result.exitCode = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // The child has its own copies of these handles, so the parent must close its pair separately.
  CloseHandle(out);
  CloseHandle(err);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// "a\nb" becomes "a\r\nb". A carriage return already present is kept, so "\r\n" becomes "\r\r\n".
std::string TextModeOutput(const std::string& text) {
  std::string bytes;
  for (const char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

bool MessageBoxesAreCaptured() { return false; }

bool FileSizeLimitsApply() { return false; }

bool SystemNameFileFollowsTheDataDirectory() { return false; }

bool DevicesAndFifosExist() { return false; }

// Creates nothing, so callers need to consult DevicesAndFifosExist first.
void MakeFifo(const std::filesystem::path&) {}

}  // namespace testing_support
