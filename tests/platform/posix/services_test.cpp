/*
 * Checks the platform services on the running system: module paths, string resources, file
 * reading, directories, environment values and message boxes. The program exports a string table
 * of its own, which the resource tests read through the program's module handle. File and
 * directory tests work in a fresh temporary directory and return to the starting directory before
 * it is deleted. Expected paths come from the system itself, so the tests do not depend on where
 * the program lies.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform/string_table.h"

// The string table this test program exports, as a program built with one does.
extern "C" {
// Declared before the definition because a const object at namespace scope is otherwise local to
// its file and could not be exported. The block also gives it C linkage, so its name is not
// mangled.
extern const TalvenStringTable talvenStringTable;
}

namespace {
// Text 8 exists but is empty, to compare with an id that is absent.
const TalvenStringResource kTestStrings[] = {{7, "Seven texts"}, {8, ""}};
}  // namespace

// The first value is the number of entries in kTestStrings and must change with them.
const TalvenStringTable talvenStringTable{2, kTestStrings};

namespace {

namespace fs = std::filesystem;

std::string ModulePath(platform::ModuleHandle module) {
  char buffer[4096];
  const uint32_t length = platform::ModuleFileName(module, buffer, sizeof buffer);
  return std::string(buffer, length);
}

TEST(ModuleFileNameTest, GivesTheFullPathOfProgramAndLibrary) {
  // On Linux this link names the file of the running program.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(ModulePath(platform::ProgramModule()), program);

  const platform::ModuleHandle library = platform::LoadModule("PLATTEST.DLL");
  ASSERT_NE(library, nullptr);
  // The library is expected beside the program, under its shared object name.
  EXPECT_EQ(ModulePath(library), (fs::path(program).parent_path() / "libplattest.so").string());
  platform::FreeModule(library);

  EXPECT_EQ(ModulePath(nullptr), program) << "a null module is the program";
}

TEST(ModuleFileNameTest, CutPathReportsTheBufferSize) {
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  char buffer[8];
  // A cut path returns the full buffer size, 8, although only 7 characters and the terminator fit.
  // A result equal to the size therefore means the path was cut.
  EXPECT_EQ(platform::ModuleFileName(platform::ProgramModule(), buffer, sizeof buffer), 8u);
  EXPECT_EQ(std::string(buffer), program.substr(0, 7));
}

TEST(ResourceStringTest, CopiesTheTextCutToTheBuffer) {
  // "Seven texts" has 11 characters, so size 12 just holds it, size 6 leaves "Seven" and size 1
  // only the terminator. The low 16 bits of 0x10007 are 7, so that row shows the id is not
  // shortened to 16 bits.
  const struct {
    uint32_t id;
    int size;
    const char* text;
  } cases[] = {
      {7, 256, "Seven texts"},
      {7, 12, "Seven texts"},
      {7, 6, "Seven"},
      {7, 1, ""},
      {8, 256, ""},
      {9, 256, ""},
      {0x10007, 256, ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(testing::Message() << "id " << each.id << ", size " << each.size);
    // The old text makes sure that an absent id really empties the buffer.
    char buffer[256] = "old";
    const int copied =
        platform::LoadResourceString(platform::ProgramModule(), each.id, buffer, each.size);
    EXPECT_STREQ(buffer, each.text);
    // The count leaves out the terminator, so an empty text and an absent one both give 0.
    EXPECT_EQ(copied, static_cast<int>(std::string(each.text).size()));
  }
  char buffer[16];
  // A null module stands for the program, whose text 7 has 11 characters.
  EXPECT_EQ(platform::LoadResourceString(nullptr, 7, buffer, sizeof buffer), 11);
  // With size 0 there is no room even for a terminator.
  EXPECT_EQ(platform::LoadResourceString(platform::ProgramModule(), 7, buffer, 0), 0);
}

TEST(ResourceStringTest, ModuleWithoutATableHasNoTexts) {
  const platform::ModuleHandle library = platform::LoadModule("PLATTEST.DLL");
  ASSERT_NE(library, nullptr);
  char buffer[16];
  EXPECT_EQ(platform::LoadResourceString(library, 7, buffer, sizeof buffer), 0);
  platform::FreeModule(library);
}

class TemporaryDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talven-platform-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Canonical, so that it compares equal to what the system reports.
    directory_ = fs::canonical(pattern);
    start_ = fs::current_path();
  }
  void TearDown() override {
    // A test may have changed into the directory. Leaving it first gives later tests a working
    // directory that still exists.
    fs::current_path(start_);
    fs::remove_all(directory_);
  }

  fs::path directory_;
  fs::path start_;
};

TEST_F(TemporaryDirectoryTest, ReadsAFileWithSeeks) {
  const std::string path = (directory_ / "data.rsp").string();
  // 13 bytes: 4 for "/N:x", 2 for the line end and 7 for "/BASE:y". Binary mode keeps the line end
  // as written.
  std::ofstream(path, std::ios::binary) << "/N:x\r\n/BASE:y";
  const platform::FileHandle file = platform::OpenFileForRead(path.c_str());
  ASSERT_NE(file, platform::kInvalidFile);
  // Seeking to the end returns the file's size, and the seek after it is needed before anything
  // can be read.
  EXPECT_EQ(platform::SeekFile(file, 0, platform::SeekOrigin::End), 13);
  EXPECT_EQ(platform::SeekFile(file, 0, platform::SeekOrigin::Begin), 0);
  // Filled with zeros, so the 13 bytes read are followed by a terminator for the text comparison.
  char buffer[32] = {};
  EXPECT_EQ(platform::ReadFromFile(file, buffer, sizeof buffer), 13);
  EXPECT_STREQ(buffer, "/N:x\r\n/BASE:y");
  // End of file gives 0, an invalid handle further down gives -1; callers can tell them apart.
  EXPECT_EQ(platform::ReadFromFile(file, buffer, sizeof buffer), 0);
  EXPECT_EQ(platform::SeekFile(file, -1, platform::SeekOrigin::Begin), -1);
  platform::CloseFile(file);

  EXPECT_EQ(platform::OpenFileForRead((directory_ / "missing").c_str()), platform::kInvalidFile);
  EXPECT_EQ(platform::ReadFromFile(platform::kInvalidFile, buffer, 1), -1);
}

// Only regular files are read: a directory would report an absurd size, and
// opening a FIFO or a device could block or never end.
TEST_F(TemporaryDirectoryTest, OpensOnlyRegularFiles) {
  const fs::path fifo = directory_ / "fifo.rsp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that opening the FIFO for reading cannot block.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  for (const fs::path& path : {directory_, fs::path("."), fs::path("/dev/null"), fifo}) {
    const platform::FileHandle file = platform::OpenFileForRead(path.c_str());
    EXPECT_EQ(file, platform::kInvalidFile) << path;
    // Closes a handle that should not have been given, so a failing row leaves nothing open.
    if (file != platform::kInvalidFile) platform::CloseFile(file);
  }
  close(writer);
}

TEST_F(TemporaryDirectoryTest, ChangesIntoDirectoriesLongerThanAnOldBuffer) {
  fs::path deep = directory_;
  // Eight names of 40 letters, each with a separator, add 328 characters to the temporary
  // directory's path.
  for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  fs::create_directories(deep);
  ASSERT_TRUE(platform::ChangeDirectory(deep.c_str()));
  EXPECT_EQ(platform::CurrentDirectory(), deep.string());
  EXPECT_FALSE(platform::ChangeDirectory((deep / "missing").c_str()));
  EXPECT_FALSE(platform::ChangeDirectory(nullptr));
  // The two failed changes must have left the current directory alone.
  EXPECT_EQ(platform::CurrentDirectory(), deep.string());
}

TEST(DirectoryRulesTest, HaveNoDrivesAndOneSeparator) {
  EXPECT_EQ(platform::DirectorySeparator(), '/');
  EXPECT_TRUE(platform::IsRootDirectory("/"));
  EXPECT_FALSE(platform::IsRootDirectory("C:\\"));
  // A separator at the end does not make a directory the root.
  EXPECT_FALSE(platform::IsRootDirectory("/a/"));
  EXPECT_TRUE(platform::IsProgramPathSeparator('/'));
  EXPECT_FALSE(platform::IsProgramPathSeparator('\\'));
  EXPECT_FALSE(platform::IsProgramPathSeparator(':'));
  // With no drives to select, even a network path succeeds.
  EXPECT_TRUE(platform::SelectDriveOf("\\\\server\\share"));
}

TEST(EnvironmentTest, TellsAbsentFromEmpty) {
  setenv("TALVEN_PLATFORM_TEST_EMPTY", "", 1);
  setenv("TALVEN_PLATFORM_TEST_VALUE", "a b", 1);
  // Removed in case the test program inherited a variable of this name.
  unsetenv("TALVEN_PLATFORM_TEST_ABSENT");
  EXPECT_EQ(platform::EnvironmentValue("TALVEN_PLATFORM_TEST_EMPTY"), "");
  EXPECT_EQ(platform::EnvironmentValue("TALVEN_PLATFORM_TEST_VALUE"), "a b");
  // An absent variable and a null name give nullopt, whereas a variable that is set but empty
  // gives an empty string.
  EXPECT_EQ(platform::EnvironmentValue("TALVEN_PLATFORM_TEST_ABSENT"), std::nullopt);
  EXPECT_EQ(platform::EnvironmentValue(nullptr), std::nullopt);
}

// Each box ends with a line feed of its own, so a text's own line end shows.
TEST(MessageBoxTest, WritesCaptionAndTextToStandardError) {
  // One capture spans both boxes, so their order is checked too. Each call returns OK at once,
  // with no user to answer.
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::ShowMessageBox("Stopped B1 on sys1", "Success", 0), platform::kIdOk);
  EXPECT_EQ(platform::ShowMessageBox("Started B1 on sys1\n", "Success", 0), platform::kIdOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Success] Stopped B1 on sys1\n[Success] Started B1 on sys1\n\n");
}

}  // namespace
