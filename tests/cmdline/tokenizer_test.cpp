// Splitting texts into OnOption calls, and the text rules of the start-up:
// the program name and the atom number of "/XCL:".
#include <gtest/gtest.h>

#include <string>

#include "command_text.h"
#include "recording_cmd_line.h"

namespace {

struct TokenCase {
  const char* text;
  const char* calls;
};

TEST(Tokenizer, GivesOneCallPerTokenInTextOrder) {
  const TokenCase cases[] = {
      {"/N:x /BASE:y", "[N:x][BASE:y]"},
      {"-n:x", "[n:x]"},
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\t/a\r\n-b\v\fc ", "[a][b][:c]"},
      // An unquoted '/' or '-' in an option's name begins the next option;
      // in its value (after the ':') it is part of the value.
      {"/BATCH/N:x", "[BATCH][N:x]"},
      {"/BATCH-N:x", "[BATCH][N:x]"},
      {"/BATCH/h/?", "[BATCH][h][?]"},
      {"/N:ab-cd", "[N:ab-cd]"},
      {"/N:\"ab-cd\"", "[N:ab-cd]"},
      {"/N:x/BASE:y", "[N:x/BASE:y]"},
      {"-n:tcp::web-01.example.com", "[n:tcp::web-01.example.com]"},
      {"/BASE:-a/b-", "[BASE:-a/b-]"},
      {"/BASE:a/b /BATCH", "[BASE:a/b][BATCH]"},
      {"/\"N:\"a-b", "[N:a-b]"},
      {"/N\":a\"-b", "[N:a-b]"},
      {"-/", "[][]"},
      // Empty values are values; a lone '/' is an empty name.
      {"/N:", "[N:]"},
      {"/", "[]"},
      {"/:x", "[:x]"},
      {"x", "[:x]"},
      {"/a:b:c", "[a:b:c]"},
      // A ':' is never part of a name, quoted or not.
      {"/\"a:b\":c", "[a:b:c]"},
      // '/' and '-' split options only.
      {"ab-cd/ef", "[:ab-cd/ef]"},
      {"\"/N:x\"", "[:/N:x]"},
      // Quotation marks.
      {"a\"\"b", "[:ab]"},
      {"\"a\"\"b\"", "[:a\"b]"},
      {"\"a b\"c d", "[:a bc][:d]"},
      {"/N:\"x /BASE:y", "[N:x /BASE:y]"},
      {"\"", "[:]"},
      // Bytes from 0x80 up are ordinary characters.
      {"\xE9t\xE9 /n:\xA0x", "[:\xE9t\xE9][n:\xA0x]"},
  };
  for (const TokenCase& c : cases) {
    RecordingCmdLine line;
    line.ParseText(c.text);
    EXPECT_EQ(line.calls, c.calls) << "text: " << c.text;
    EXPECT_EQ(line.ResponseFileError(), 0) << "text: " << c.text;
  }
}

TEST(Tokenizer, TokenStartIsTheRawTokensFirstCharacter) {
  RecordingCmdLine line;
  line.ParseText("/a -b:\"x\" c \"d\" /e/f");
  EXPECT_EQ(line.tokenStarts, "/-c\"//");
  EXPECT_EQ(line.TokenStart(), nullptr);
}

TEST(Tokenizer, TokensLongerThan65535CharactersStayWhole) {
  const std::string value(70000, 'v');
  RecordingCmdLine line;
  line.ParseText(("/N:" + value + " /BASE:b").c_str());
  ASSERT_NE(line.NetworkAddress(), nullptr);
  EXPECT_EQ(line.NetworkAddress(), value);
  EXPECT_EQ(line.calls, "[N:" + value + "][BASE:b]");
}

TEST(Tokenizer, StopParsingEndsTheText) {
  RecordingCmdLine line(0, "stop");
  line.ParseText("/a /stop /b c");
  EXPECT_EQ(line.calls, "[a][stop]");
}

TEST(ProgramName, IsSkippedUpToTheBlankAfterIt) {
  const struct {
    const char* text;
    size_t argumentsStart;
  } cases[] = {
      {"", 0},
      {"prog", 4},
      {"prog /a", 4},
      {"C:\\Program Files\\t.exe /a", 10},
      // A tab does not end the name.
      {"prog\t/a", 7},
      {" /a", 0},
      // A quoted path runs to its closing quotation mark and on to a blank.
      {"\"C:\\Program Files\\t.exe\" /a", 24},
      {"\"a b\"c /d", 6},
      {"\"a b\"", 5},
      {"\"a b /d", 7},
      // Inside it two quotation marks stand for one, as in a quoted token.
      {"\"a\"\"b c\" /d", 8},
      {"\"\"\"x\" /d", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmdline::detail::ProgramNameEnd(c.text), c.argumentsStart) << c.text;
  }
}

TEST(HandOff, ReadsTheAtomNumberAsA32BitLong) {
  const struct {
    const char* commandLine;
    int atom;  // -1: no hand-off
  } cases[] = {
      {"prog /XCL:49152", 49152},
      {"prog /N:x /XCL:49153 /b", 49153},
      {"prog/XCL:49154", 49154},
      {"prog /XCL: \t+49155x", 49155},
      {"prog /XCL:114688", 0xC000},  // low 16 bits
      {"prog /XCL:-16384", 0xC000},
      {"prog /XCL:abc", 0},
      {"prog /XCL:", 0},
      {"prog /XCL:99999999999", 0xFFFF},   // saturates at 0x7FFFFFFF
      {"prog /XCL:-99999999999", 0x0000},  // saturates at -0x80000000
      {"prog /XCL:5 /XCL:6", 5},
      {"prog /xcl:5", -1},
      {"prog -XCL:5", -1},
      {"prog /XCL 5", -1},
  };
  for (const auto& c : cases) {
    const auto atom = cmdline::detail::HandOffAtom(c.commandLine);
    EXPECT_EQ(atom ? int{*atom} : -1, c.atom) << c.commandLine;
  }
}

}  // namespace
