#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform/posix_detail.h"

namespace {

using namespace std::string_literals;

const std::string kMagic = "TALVATM1";

std::string AtomName(uint16_t atom) {
  char buffer[256];
  return std::string(buffer, platform::GlobalAtomName(atom, buffer, sizeof buffer));
}

// One record of the table file: atom, reference count, name length, name.
std::string Record(uint16_t atom, uint32_t references, const std::string& name) {
  std::string out;
  for (int i = 0; i < 2; ++i) out += static_cast<char>((atom >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((references >> (8 * i)) & 0xFF);
  out += static_cast<char>(name.size());
  return out + name;
}

// Points the table at a directory that does not exist yet, inside the
// process's private one.
class AtomTableFileTest : public testing::Test {
 protected:
  void SetUp() override {
    original_ = getenv(platform::posix::kAtomDirectoryVariable);
    directory_ = original_ + "/table";
    setenv(platform::posix::kAtomDirectoryVariable, directory_.c_str(), 1);
  }
  void TearDown() override {
    setenv(platform::posix::kAtomDirectoryVariable, original_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::string TablePath() const { return directory_ + "/" + platform::posix::kAtomTableFile; }

  void WriteTableFile(const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
    mkdir(directory_.c_str(), 0700);
    std::ofstream(TablePath(), std::ios::binary | std::ios::out | mode) << bytes;
  }

  std::string original_;
  std::string directory_;
};

TEST_F(AtomTableFileTest, TableIsPrivateToTheUser) {
  const uint16_t atom = platform::AddGlobalAtom("Private");
  ASSERT_NE(atom, 0);
  struct stat status {};
  ASSERT_EQ(stat(directory_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(TablePath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(platform::DeleteGlobalAtom(atom));
}

TEST_F(AtomTableFileTest, RefusesADirectoryOthersCanEnter) {
  ASSERT_EQ(mkdir(directory_.c_str(), 0700), 0);
  ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
  EXPECT_EQ(platform::AddGlobalAtom("Exposed"), 0);
}

TEST_F(AtomTableFileTest, DamagedTableFileIsNeverTrusted) {
  const struct {
    std::string bytes;
    uint16_t absent;
  } cases[] = {
      {"", 0xC000},
      {"not an atom table at all", 0xC000},
      {kMagic + "\x00\xC0\x01"s, 0xC000},
      {kMagic + Record(0xC000, 1, "cut short").substr(0, 10), 0xC000},
      {kMagic + Record(0xC000, 0, "no references"), 0xC000},
      {kMagic + Record(0xC000, 1, ""), 0xC000},
      {kMagic + Record(0xC000, 1, "nul\0inside"s), 0xC000},
      {kMagic + Record(0xC000, 1, "Twice") + Record(0xC001, 1, "TWICE"), 0xC001},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(testing::PrintToString(each.bytes));
    WriteTableFile(each.bytes);
    EXPECT_EQ(AtomName(each.absent), "");
    const uint16_t atom = platform::AddGlobalAtom("Fresh");
    ASSERT_NE(atom, 0);
    EXPECT_EQ(AtomName(atom), "Fresh");
    EXPECT_TRUE(platform::DeleteGlobalAtom(atom));
  }
}

TEST_F(AtomTableFileTest, KeepsTheRecordsBeforeADamagedOne) {
  const uint16_t kept = platform::AddGlobalAtom("Kept");
  ASSERT_NE(kept, 0);
  WriteTableFile("\x01\xC0\x01"s, std::ios::app);
  EXPECT_EQ(AtomName(kept), "Kept");
  const uint16_t next = platform::AddGlobalAtom("Next");
  EXPECT_NE(next, 0);
  EXPECT_NE(next, kept);
}

TEST_F(AtomTableFileTest, SharedWithTheUsersOtherProcesses) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint16_t added = platform::AddGlobalAtom("From Another Process");
    _exit(write(pipeEnds[1], &added, sizeof added) == sizeof added ? 0 : 1);
  }
  uint16_t atom = 0;
  EXPECT_EQ(read(pipeEnds[0], &atom, sizeof atom), static_cast<ssize_t>(sizeof atom));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_NE(atom, 0);
  EXPECT_EQ(AtomName(atom), "From Another Process");
  EXPECT_EQ(platform::AddGlobalAtom("from another PROCESS"), atom);
}

}  // namespace
