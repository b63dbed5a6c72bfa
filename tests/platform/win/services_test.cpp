// The Win32 backend's own rules: module paths, the string-table load's
// limits, drives and separators.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

std::string ModulePath(platform::ModuleHandle module) {
  char buffer[MAX_PATH];
  // The string is built from the returned length and not up to a zero byte, so a length of 0 gives
  // an empty path.
  const uint32_t length = platform::ModuleFileName(module, buffer, sizeof buffer);
  return std::string(buffer, length);
}

TEST(ModuleFileNameTest, GivesTheFullPathOfProgramAndLibrary) {
  const fs::path program = ModulePath(platform::ProgramModule());
  EXPECT_TRUE(program.is_absolute()) << program;
  EXPECT_EQ(program.filename(), "platform_tests.exe");

  // The bare file name must be found beside the program, which the comparison of the two parent
  // directories confirms.
  const platform::ModuleHandle library = platform::LoadModule("PLATTEST.DLL");
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(fs::path(ModulePath(library)).parent_path(), program.parent_path());
  platform::FreeModule(library);

  EXPECT_EQ(ModulePath(nullptr), program.string()) << "a null module is the program";
}

// With 8 bytes, 7 characters of the path and the zero byte fit. The return value of 8 equals the
// buffer size, which is how a caller can tell a cut path from a whole one.
TEST(ModuleFileNameTest, CutPathIsTerminatedAndReportsTheBufferSize) {
  const std::string program = ModulePath(platform::ProgramModule());
  char buffer[8];
  EXPECT_EQ(platform::ModuleFileName(platform::ProgramModule(), buffer, sizeof buffer), 8u);
  EXPECT_EQ(std::string(buffer), program.substr(0, 7));
  EXPECT_EQ(platform::ModuleFileName(platform::ProgramModule(), nullptr, 8), 0u);
}

TEST(ResourceStringTest, LoadsNothingOutsideAStringTable) {
  const platform::ModuleHandle library = platform::LoadModule("PLATTEST.DLL");
  ASSERT_NE(library, nullptr);
  // The old content shows that a failed load empties the buffer and does not just leave it alone.
  char buffer[16] = "old";
  EXPECT_EQ(platform::LoadResourceString(library, 7, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  platform::FreeModule(library);

  // A size of 0 would ask the system for a pointer into the resource.
  EXPECT_EQ(platform::LoadResourceString(platform::ProgramModule(), 7, buffer, 0), 0);
}

// A drive letter that names no drive here.
char UnusedDriveLetter() {
  // Bit 0 stands for A, bit 1 for B and so on. For 'Q' the shift is 16, so the mask is 0x10000; a
  // clear bit means that the letter is free. If Q to Y are all taken, the result is a zero
  // character, which the caller must check.
  const DWORD drives = GetLogicalDrives();
  for (char letter = 'Q'; letter <= 'Y'; ++letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) return letter;
  }
  return '\0';
}

TEST(DirectoryRulesTest, DrivesRootsAndSeparators) {
  EXPECT_EQ(platform::DirectorySeparator(), '\\');
  EXPECT_TRUE(platform::IsRootDirectory("C:\\"));
  EXPECT_FALSE(platform::IsRootDirectory("C:\\a\\"));
  // A separator without a drive does not count as a root.
  EXPECT_FALSE(platform::IsRootDirectory("\\"));
  for (const char c : {'/', '\\', ':'}) EXPECT_TRUE(platform::IsProgramPathSeparator(c)) << c;
  EXPECT_FALSE(platform::IsProgramPathSeparator('.'));

  const std::string current = fs::current_path().string();
  std::string lowerCase = current;
  // Setting bit 0x20 makes an ASCII capital small: 'C' is 0x43 and becomes 0x63, 'c'. Selecting
  // the drive must work in either case.
  lowerCase[0] = static_cast<char>(lowerCase[0] | 0x20);
  EXPECT_TRUE(platform::SelectDriveOf(lowerCase));
  // A network share has no drive letter to select, and neither has an empty path.
  EXPECT_FALSE(platform::SelectDriveOf("\\\\server\\share\\"));
  EXPECT_FALSE(platform::SelectDriveOf(""));
  const char unused = UnusedDriveLetter();
  ASSERT_NE(unused, '\0');
  EXPECT_FALSE(platform::SelectDriveOf(std::string(1, unused) + ":\\DATA\\"));
  EXPECT_EQ(platform::CurrentDirectory(), current) << "a failed selection changes nothing";
}

}  // namespace
