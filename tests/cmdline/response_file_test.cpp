// Response files: read in place of their '@' token, nested depth first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recording_cmd_line.h"
#include "scratch_dir.h"

namespace {

class ResponseFile : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Names are relative to the current directory at the time of reading.
    std::filesystem::current_path(scratch_);
  }

  struct Parsed {
    std::string calls;
    int responseFileError;
  };

  static Parsed Parse(const char* text, const char* stopAt = "") {
    RecordingCmdLine line(0, stopAt);
    line.ParseText(text);
    return {line.calls, line.ResponseFileError()};
  }
};

TEST_F(ResponseFile, TokensTakeThePlaceOfTheAtToken) {
  WriteFile("lines.rsp", "/N:x\r\n/BASE:y\r\n");
  WriteFile("tabs.rsp", "/a\t/b\n\"c\r\nd\"");
  WriteFile("empty.rsp", "");
  // Not "nul.rsp": on Windows that name is the null device.
  WriteFile("zero.rsp", std::string("/a\0/b", 5));

  const struct {
    const char* text;
    const char* calls;
  } cases[] = {
      {"/first @lines.rsp /last", "[first][N:x][BASE:y][last]"},
      {"@lines.rsp", "[N:x][BASE:y]"},
      // A quoted value over a line break holds a blank for CR and for LF.
      {"@tabs.rsp", "[a][b][:c  d]"},
      {"/a @empty.rsp /b", "[a][b]"},
      {"@zero.rsp /c", "[a][c]"},
      {"@\"lines.rsp\"", "[N:x][BASE:y]"},
  };
  for (const auto& c : cases) {
    const Parsed line = Parse(c.text);
    EXPECT_EQ(line.calls, c.calls) << c.text;
    EXPECT_EQ(line.responseFileError, 0) << c.text;
  }
}

TEST_F(ResponseFile, NestedFilesAreReadDepthFirst) {
  WriteFile("outer.rsp", "/a @inner.rsp /d");
  WriteFile("inner.rsp", "/b\r\n@innermost.rsp");
  WriteFile("innermost.rsp", "/c");
  const Parsed line = Parse("/0 @outer.rsp /e");
  EXPECT_EQ(line.calls, "[0][a][b][c][d][e]");
  EXPECT_EQ(line.responseFileError, 0);
}

TEST_F(ResponseFile, AFileThatNamesItselfEndsAtTheDepthLimit) {
  WriteFile("self.rsp", "/a @self.rsp /b");
  const Parsed line = Parse("@self.rsp /end");
  std::string expected;
  for (int depth = 0; depth < cmdline::kMaxResponseFileDepth; ++depth) expected += "[a]";
  for (int depth = 0; depth < cmdline::kMaxResponseFileDepth; ++depth) expected += "[b]";
  EXPECT_EQ(line.calls, expected + "[end]");
  EXPECT_EQ(line.responseFileError, 1);
}

// Each '@b2' names the file twice: without a bound on the number of files
// read, the depth limit alone would let it be read 2^16 - 1 times (and a
// file naming itself three times, 3^16 times).
TEST_F(ResponseFile, TheNumberOfFilesReadInOneParseIsBounded) {
  WriteFile("b2", "/x @b2 @b2");
  const Parsed line = Parse("@b2 /end");
  // One "[x]" for each file read, then the token after the '@'.
  const std::string end = "[end]";
  ASSERT_GE(line.calls.size(), end.size());
  EXPECT_EQ(line.calls.substr(line.calls.size() - end.size()), end);
  EXPECT_EQ((line.calls.size() - end.size()) / 3, size_t{cmdline::kMaxResponseFiles});
  EXPECT_EQ(line.responseFileError, 1);
}

TEST_F(ResponseFile, TheBoundHoldsForEachParse) {
  WriteFile("one.rsp", "/x");
  RecordingCmdLine line;
  for (int parse = 0; parse < cmdline::kMaxResponseFiles + 1; ++parse) line.ParseText("@one.rsp");
  EXPECT_EQ(line.ResponseFileError(), 0);
}

TEST_F(ResponseFile, AFileThatCannotBeOpenedOnlySetsTheFlag) {
  std::filesystem::create_directory("dir.rsp");
  // Larger than any command line: not read at all (sparse where it can be).
  std::ofstream("huge.rsp").close();
  std::filesystem::resize_file("huge.rsp", cmdline::kMaxResponseFileSize + 1);
  for (const char* text : {"/a @missing.rsp /b", "/a @ /b", "/a @\t/b", "/a @. /b",
                           "/a @dir.rsp /b", "/a @huge.rsp /b"}) {
    const Parsed line = Parse(text);
    EXPECT_EQ(line.responseFileError, 1) << text;
    EXPECT_EQ(line.calls, "[a][b]") << text;
  }
  EXPECT_EQ(Parse("/a @").responseFileError, 1);
}

TEST_F(ResponseFile, StopParsingInsideAFileEndsEveryTextAroundIt) {
  WriteFile("outer.rsp", "/a @inner.rsp /d");
  WriteFile("inner.rsp", "/b /stop /c");
  const Parsed line = Parse("@outer.rsp /e", "stop");
  EXPECT_EQ(line.calls, "[a][b][stop]");
}

}  // namespace
