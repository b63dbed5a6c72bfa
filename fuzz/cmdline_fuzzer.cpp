// The command-line reader with response files, as the tools use it through
// their options class. The input is the command line and up to two response
// files, separated by zero bytes; "$1" and "$2" in any of them stand for the
// paths of the two files, which are written to a private temporary directory
// for every input. The reader may open no other file: an '@' that does not
// begin "@$1" or "@$2" followed by a blank or the end of its text becomes
// '_', so neither a path of the input's own choosing nor "@$1/../x" is read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/cmd_line.h"
#include "in_process_library.h"
#include "tool_options.h"

namespace {

using fuzz::Require;

constexpr size_t kResponseFiles = 2;

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A directory of this process's own, removed at exit.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
    // The paths go into command lines unquoted: no blank, quote or '@'.
    if (root.find_first_of(" \t\n\v\f\r\"@") != std::string::npos) root = "/tmp";
    std::string pattern = root + "/talven-fuzz-XXXXXX";
    Require(mkdtemp(pattern.data()) != nullptr, "a temporary directory");
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string File(size_t index) const { return path_ + "/" + std::to_string(index + 1); }

 private:
  std::string path_;
};

ScratchDirectory& Scratch() {
  static ScratchDirectory directory;
  return directory;
}

// The command line and the response files: the input split at zero bytes.
std::vector<std::string> SplitInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      parts.back() += static_cast<char>(data[i]);
    } else if (parts.size() == 1 + kResponseFiles) {
      break;
    } else {
      parts.emplace_back();
    }
  }
  return parts;
}

// "$1" and "$2" become the files' paths; every '@' that would name anything
// else becomes '_'.
std::string Expand(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    const bool reference = rest.size() >= 2 && rest[0] == '$' && (rest[1] == '1' || rest[1] == '2');
    if (reference) {
      out += Scratch().File(rest[1] == '1' ? 0 : 1);
      ++i;
      continue;
    }
    if (rest[0] == '@') {
      const bool named = rest.size() >= 3 && rest[1] == '$' && (rest[2] == '1' || rest[2] == '2') &&
                         (rest.size() == 3 || IsBlank(rest[3]));
      out += named ? '@' : '_';
      continue;
    }
    out += rest[0];
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  Require(file.good(), "a response file written");
}

// A text that must be a valid, zero-terminated string when set.
size_t Touch(const char* text) { return text != nullptr ? std::string_view(text).size() : 0; }

void CheckOptions(const tool::ToolCmdLine& options) {
  size_t total = 0;
  for (const char* text :
       {options.BaseName(), options.NetworkAddress(), options.NetworkAddress2(),
        options.NetworkAddress3(), options.OptionL(), options.OptionR(), options.OptionS(),
        options.OptionUID(), options.OptionMN(), options.OptionGN(), options.DataDir()}) {
    total += Touch(text);
  }
  static_cast<void>(total);
  Require(options.NetworkGiven() ==
              (options.NetworkAddress() != nullptr || options.NetworkAddress2() != nullptr ||
               options.NetworkAddress3() != nullptr),
          "a network address given is a network address set");
  Require(options.TokenStart() == nullptr, "no token outside parsing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = SplitInput(data, size);
  for (size_t i = 0; i < kResponseFiles; ++i) {
    const std::string path = Scratch().File(i);
    if (i + 1 < parts.size()) {
      WriteFile(path, Expand(parts[i + 1]));
    } else {
      std::remove(path.c_str());  // a missing file is an error the reader reports
    }
  }
  // The options object reads this process's own command line first, as the
  // tools do; the input then comes as one more text.
  tool::SvcDownCmdLine options;
  options.ParseText(Expand(parts[0]).c_str());
  CheckOptions(options);
  return 0;
}
