// The standard options and the operations that change directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "recording_cmd_line.h"
#include "scratch_dir.h"

namespace {

using Accessor = const char* (cmdline::CmdLine::*)() const;

// Lets EXPECT_EQ compare text instead of pointers, while a null stays different from an empty
// string.
std::optional<std::string> Optional(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

TEST(StandardOptions, StoreTheirValues) {
  // The fix-up rows count characters: "ipx::" fills indexes 0 to 4 and eight digits 5 to 12, so
  // the ':' at 13 becomes '.'. With seven digits it sits at 12 and with nine at 14, and both stay.
  // "IP::123456789:9" has its ':' at 13 but lacks the IPX prefix. Any network address with a
  // value, even an empty one, sets networkGiven; "/N" alone does not.
  const struct {
    const char* text;
    Accessor field;
    const char* expected;  // null: not set
    int networkGiven;
  } cases[] = {
      {"/N:x", &cmdline::CmdLine::NetworkAddress, "x", 1},
      {"/n:x", &cmdline::CmdLine::NetworkAddress, "x", 1},
      {"/N", &cmdline::CmdLine::NetworkAddress, nullptr, 0},
      {"/N:", &cmdline::CmdLine::NetworkAddress, "", 1},
      {"/N:a /N /N:b", &cmdline::CmdLine::NetworkAddress, "b", 1},
      {"/N2:a", &cmdline::CmdLine::NetworkAddress2, "a", 1},
      {"/n3:b", &cmdline::CmdLine::NetworkAddress3, "b", 1},
      {"/N3", &cmdline::CmdLine::NetworkAddress3, nullptr, 0},
      {"/L:1", &cmdline::CmdLine::OptionL, "1", 0},
      {"/L", &cmdline::CmdLine::OptionL, nullptr, 0},
      {"/r:2", &cmdline::CmdLine::OptionR, "2", 0},
      {"/S:", &cmdline::CmdLine::OptionS, "", 0},
      {"/uid:4 /UID:5", &cmdline::CmdLine::OptionUID, "5", 0},
      {"/Mn:6", &cmdline::CmdLine::OptionMN, "6", 0},
      {"/gN:7", &cmdline::CmdLine::OptionGN, "7", 0},
      {"/NDP:D:\\x", &cmdline::CmdLine::DataDir, "D:\\x", 0},
      {"/NDP", &cmdline::CmdLine::DataDir, nullptr, 0},
      // The IPX fix-up: only the ':' at index 13 of an IPX address changes.
      {"/N:ipx::12345678:9abc", &cmdline::CmdLine::NetworkAddress, "ipx::12345678.9abc", 1},
      {"/N:IPX::12345678:", &cmdline::CmdLine::NetworkAddress, "IPX::12345678.", 1},
      {"/N2:iPx::12345678:9", &cmdline::CmdLine::NetworkAddress2, "iPx::12345678.9", 1},
      {"/N3:IPX::12345678:9", &cmdline::CmdLine::NetworkAddress3, "IPX::12345678.9", 1},
      {"/N:IPX::1234567:", &cmdline::CmdLine::NetworkAddress, "IPX::1234567:", 1},
      {"/N:IPX::123456789:", &cmdline::CmdLine::NetworkAddress, "IPX::123456789:", 1},
      {"/N:TCP::12345678:9", &cmdline::CmdLine::NetworkAddress, "TCP::12345678:9", 1},
      {"/N:IP::123456789:9", &cmdline::CmdLine::NetworkAddress, "IP::123456789:9", 1},
  };
  for (const auto& c : cases) {
    RecordingCmdLine line;
    line.ParseText(c.text);
    // The inner parentheses are required, because a call binds tighter than ".*".
    EXPECT_EQ(Optional((line.*c.field)()), Optional(c.expected)) << c.text;
    EXPECT_EQ(line.NetworkGiven(), c.networkGiven) << c.text;
  }
}

// The value is not looked at: "/init:no" and "/manager:0" switch their flags on all the same. Each
// loop also checks that the other flag stays 0.
TEST(StandardOptions, FlagsActWithOrWithoutAValue) {
  for (const char* text : {"/INIT", "/init:no", "-Init:"}) {
    RecordingCmdLine line;
    line.ParseText(text);
    EXPECT_EQ(line.InitFlag(), 1) << text;
    EXPECT_EQ(line.ManagerFlag(), 0) << text;
  }
  for (const char* text : {"/MANAGER", "/manager:0"}) {
    RecordingCmdLine line;
    line.ParseText(text);
    EXPECT_EQ(line.ManagerFlag(), 1) << text;
    EXPECT_EQ(line.InitFlag(), 0) << text;
  }
}

TEST(StandardOptions, OtherNamesChangeNothing) {
  const Accessor texts[] = {
      &cmdline::CmdLine::NetworkAddress,  &cmdline::CmdLine::NetworkAddress2,
      &cmdline::CmdLine::NetworkAddress3, &cmdline::CmdLine::OptionL,
      &cmdline::CmdLine::OptionR,         &cmdline::CmdLine::OptionS,
      &cmdline::CmdLine::OptionUID,       &cmdline::CmdLine::OptionMN,
      &cmdline::CmdLine::OptionGN,        &cmdline::CmdLine::DataDir,
      &cmdline::CmdLine::ProgramDir,      &cmdline::CmdLine::WorkingDir,
      &cmdline::CmdLine::CurrentDir,      &cmdline::CmdLine::ArgumentText,
  };
  // Built without Initialize, so the directories and the argument text are null as well. Most
  // names here extend a real one by a character or more, such as "/NX" and "/NDPX", and show that
  // names are compared whole, not by their beginning.
  RecordingCmdLine line;
  line.ParseText("N:x /NX:1 /N4:2 /LL:3 /NDPX:4 /INITX /MANAGERS /:5 plain /X");
  for (const Accessor text : texts) EXPECT_EQ((line.*text)(), nullptr);
  EXPECT_EQ(line.NetworkGiven(), 0);
  EXPECT_EQ(line.InitFlag(), 0);
  EXPECT_EQ(line.ManagerFlag(), 0);
  // The data directory counts as usable until a probe finds otherwise.
  EXPECT_EQ(line.DataDirUsable(), 1);
}

class DirectoryChange : public ScratchDirTest {
 protected:
  static std::string Current() { return std::filesystem::current_path().string(); }
  static std::string WithSeparator(const std::filesystem::path& path) {
    return path.string() + platform::DirectorySeparator();
  }
  // A directory whose text is longer than the directory buffers hold.
  std::filesystem::path LongDirectory() const {
    // Only builds the path; a caller that needs the directory has to create it. The length comes
    // from many parts of 40 characters, since file systems limit the length of a single name.
    std::filesystem::path path = scratch_;
    while (path.string().size() <= cmdline::kMaxDirectoryLength + 10) {
      path /= std::string(40, 'd');
    }
    return path;
  }
};

TEST_F(DirectoryChange, DataDirFromNdpIsEnteredAsWritten) {
  // Dropping the last character of a directory given without a separator
  // would enter another directory ("ab" -> "a").
  std::filesystem::create_directories(scratch_ / "ab");
  // With "a" present, a dropped character would lead to a successful change into the wrong
  // directory, which the comparison with Current() catches.
  std::filesystem::create_directories(scratch_ / "a");
  for (const std::string& written : {(scratch_ / "ab").string(), WithSeparator(scratch_ / "ab")}) {
    RecordingCmdLine line;
    // The quotes keep a path with blanks together as one value; the next line checks that they are
    // not stored with it.
    line.ParseText(("/NDP:\"" + written + "\"").c_str());
    ASSERT_STREQ(line.DataDir(), written.c_str());
    EXPECT_TRUE(line.ChangeToDataDir()) << written;
    EXPECT_EQ(Current(), (scratch_ / "ab").string()) << written;
    EXPECT_EQ(line.DataDirUsable(), 1);
  }
}

TEST_F(DirectoryChange, FailuresLeaveTheCurrentDirectory) {
  // A known starting point: the single comparison at the end covers all the refused changes above
  // it.
  std::filesystem::current_path(scratch_);
  RecordingCmdLine line;
  // Directories not worked out yet.
  EXPECT_FALSE(line.ChangeToWorkingDir());
  EXPECT_FALSE(line.ChangeToProgramDir());
  EXPECT_FALSE(line.ChangeToDataDir());
  // The same object goes on from here, and each further "/NDP" replaces the data directory it
  // holds.
  line.ParseText(("/NDP:\"" + (scratch_ / "missing").string() + "\"").c_str());
  EXPECT_FALSE(line.ChangeToDataDir());
  // Too long for the buffers: refused without touching anything.
  line.ParseText(("/NDP:\"" + WithSeparator(LongDirectory()) + "\"").c_str());
  EXPECT_FALSE(line.ChangeToDataDir());
  EXPECT_EQ(Current(), scratch_.string());
}

TEST_F(DirectoryChange, RefreshCurrentDirAppendsOneSeparatorExceptAtTheRoot) {
  RecordingCmdLine line;
  std::filesystem::current_path(scratch_);
  // Stops the test on a failed refresh, because the next line compares CurrentDir() as text with a
  // std::string and must not be given a null.
  ASSERT_NE(line.RefreshCurrentDir(), nullptr);
  EXPECT_EQ(line.CurrentDir(), WithSeparator(scratch_));

  const std::filesystem::path root = scratch_.root_path();
  std::filesystem::current_path(root);
  ASSERT_NE(line.RefreshCurrentDir(), nullptr);
  // The root keeps the one separator it has: "/" stays "/".
  EXPECT_EQ(line.CurrentDir(), root.string());
}

TEST_F(DirectoryChange, ACurrentDirectoryTooLongIsRefused) {
  const std::filesystem::path deep = LongDirectory();
  std::error_code error;
  std::filesystem::create_directories(deep, error);
  std::filesystem::current_path(deep, error);
  // One check serves both calls: current_path overwrites the error of create_directories, but
  // entering fails too if the directory could not be made.
  if (error) GTEST_SKIP() << "cannot enter a directory this long here";
  RecordingCmdLine line;
  EXPECT_EQ(line.RefreshCurrentDir(), nullptr);
  // A directory that does not fit is not stored cut short; the field stays null, as it was before
  // the refresh.
  EXPECT_EQ(line.CurrentDir(), nullptr);
}

}  // namespace
