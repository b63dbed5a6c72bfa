/*
 * Checks the file behind the global atom table: its permissions, its survival of damaged content
 * and failed writes, and its sharing between processes. Each test points the directory variable at
 * a path that does not exist yet, then creates that path itself or lets the first add do so. Table
 * files are written byte by byte from the magic and hand-built records. Operations that could
 * block, or that need a changed process limit, run in a forked child which reports an atom through
 * a pipe.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix_detail.h"

namespace {

using namespace std::string_literals;

// Every table file written here starts with these eight bytes, followed directly by the records.
const std::string kMagic = "TALVATM1";

std::string AtomName(uint16_t atom) {
  char buffer[256];
  return std::string(buffer, platform::GlobalAtomName(atom, buffer, sizeof buffer));
}

// One record of the table file: atom, reference count, name length, name.
std::string Record(uint16_t atom, uint32_t references, const std::string& name) {
  // Numbers are stored low byte first. Record(0xC005, 1, "Ab") gives 05 C0, 01 00 00 00, 02, then
  // the two letters: seven bytes before the name. The length has one byte, so a name can hold at
  // most 255.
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
    // The variable must already be set, since a null result cannot become a string. The test
    // environment that creates the private directory sees to that.
    original_ = getenv(platform::posix::kAtomDirectoryVariable);
    directory_ = original_ + "/table";
    setenv(platform::posix::kAtomDirectoryVariable, directory_.c_str(), 1);
  }
  void TearDown() override {
    setenv(platform::posix::kAtomDirectoryVariable, original_.c_str(), 1);
    std::error_code ignored;
    // Errors are ignored because a test may never have created the directory. If it is a link,
    // only the link goes, not its target.
    std::filesystem::remove_all(directory_, ignored);
  }

  std::string TablePath() const { return directory_ + "/" + platform::posix::kAtomTableFile; }

  std::string ReadTableFile() const {
    std::ifstream in(TablePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void WriteTableFile(const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
    // The result is not checked, as the directory may exist already. Mode 0700 matters: a
    // directory open to others would be refused before the file was read.
    mkdir(directory_.c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the bytes are in the file on
    // return. Pass app to add to an existing table instead of replacing it.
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
  // The mask removes the file type bits, leaving only the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(TablePath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(platform::DeleteGlobalAtom(atom));
}

TEST_F(AtomTableFileTest, RefusesADirectoryOthersCanEnter) {
  ASSERT_EQ(mkdir(directory_.c_str(), 0700), 0);
  // Set with chmod because the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
  EXPECT_EQ(platform::AddGlobalAtom("Exposed"), 0);
}

TEST_F(AtomTableFileTest, DamagedTableFileIsNeverTrusted) {
  // Each row has the file's bytes and an atom that must not be found in them. The cut record keeps
  // 10 bytes: 7 of header and 3 of a name that claims 9. In the last row the second name repeats
  // the first in other case, so 0xC001 is the one that must be missing. The s suffix keeps the
  // zero bytes inside the literals.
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
    // Damage must not disable the table: a new name can still be added and read back.
    const uint16_t atom = platform::AddGlobalAtom("Fresh");
    ASSERT_NE(atom, 0);
    EXPECT_EQ(AtomName(atom), "Fresh");
    EXPECT_TRUE(platform::DeleteGlobalAtom(atom));
  }
}

TEST_F(AtomTableFileTest, KeepsTheRecordsBeforeADamagedOne) {
  const uint16_t kept = platform::AddGlobalAtom("Kept");
  ASSERT_NE(kept, 0);
  // Three bytes that begin a record for 0xC001 but end inside its reference count.
  WriteTableFile("\x01\xC0\x01"s, std::ios::app);
  EXPECT_EQ(AtomName(kept), "Kept");
  const uint16_t next = platform::AddGlobalAtom("Next");
  EXPECT_NE(next, 0);
  // Had the first record been lost, its number could have been given out again.
  EXPECT_NE(next, kept);
}

TEST_F(AtomTableFileTest, SharedWithTheUsersOtherProcesses) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint16_t added = platform::AddGlobalAtom("From Another Process");
    // _exit skips the exit handlers and the test program's own cleanup, which belong to the
    // parent.
    _exit(write(pipeEnds[1], &added, sizeof added) == sizeof added ? 0 : 1);
  }
  uint16_t atom = 0;
  // Waits for the child's atom, so the lookups below come after its add.
  EXPECT_EQ(read(pipeEnds[0], &atom, sizeof atom), static_cast<ssize_t>(sizeof atom));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_NE(atom, 0);
  EXPECT_EQ(AtomName(atom), "From Another Process");
  // The parent finds the child's entry by name, in another case, and gets the same number.
  EXPECT_EQ(platform::AddGlobalAtom("from another PROCESS"), atom);
}

// Runs the operation in a child process, bounded by an alarm, and gives back
// the atom it returned; nullopt when the child did not end normally.
std::optional<uint16_t> InChildProcess(const std::function<uint16_t()>& operation) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    // If the operation blocks, the alarm ends the child after 20 seconds. The parent then reads
    // end of file and returns nullopt.
    alarm(20);
    close(pipeEnds[0]);
    // A failed check in the child would not reach the parent's test results, so operations report
    // through the atom they return.
    const uint16_t atom = operation();
    _exit(write(pipeEnds[1], &atom, sizeof atom) == sizeof atom ? 0 : 1);
  }
  // Closed before the read: while the parent held a write end, a child that died without writing
  // would never give end of file.
  close(pipeEnds[1]);
  uint16_t atom = 0;
  // When fork failed, child is -1 and nothing is read or waited for.
  const bool got = child > 0 && read(pipeEnds[0], &atom, sizeof atom) == sizeof atom;
  close(pipeEnds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return atom;
}

TEST_F(AtomTableFileTest, RefusesALinkInPlaceOfTheDirectory) {
  // Another user could point such a link at one of this user's own private
  // directories, which would pass every check made on the directory itself.
  const std::string target = original_ + "/private";
  // The target is private, so only the link itself can be the reason for a refusal.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), directory_.c_str()), 0);
  EXPECT_EQ(platform::AddGlobalAtom("Through A Link"), 0);
  EXPECT_EQ(AtomName(0xC000), "");
  EXPECT_TRUE(std::filesystem::is_empty(target));
  // The target lies beside the table directory, not in it, so TearDown would not remove it.
  std::filesystem::remove(target);
}

TEST_F(AtomTableFileTest, AFifoInPlaceOfTheTableBlocksNothing) {
  ASSERT_EQ(mkdir(directory_.c_str(), 0700), 0);
  // Opening a FIFO for reading normally waits for a writer. The mode is the one a real table has,
  // so only the file type is wrong.
  ASSERT_EQ(mkfifo(TablePath().c_str(), 0600), 0);
  const std::optional<uint16_t> atom = InChildProcess([] {
    char buffer[16];
    // Finding a name here is an error, reported as 0, which the parent's check for a nonzero atom
    // catches.
    if (platform::GlobalAtomName(0xC000, buffer, sizeof buffer) != 0) return uint16_t{0};
    return platform::AddGlobalAtom("After The Fifo");
  });
  ASSERT_TRUE(atom.has_value()) << "an atom operation blocked on the FIFO";
  ASSERT_NE(*atom, 0);
  // The table file replaced the FIFO.
  EXPECT_EQ(AtomName(*atom), "After The Fifo");
}

TEST_F(AtomTableFileTest, AFailedWriteLeavesTheOldTableWhole) {
  const uint16_t first = platform::AddGlobalAtom("Kept One");
  const uint16_t second = platform::AddGlobalAtom("Kept Two");
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  const std::string before = ReadTableFile();

  // No file may grow: every write of the child fails.
  const std::optional<uint16_t> added = InChildProcess([first] {
    // By default this signal would end the child at the first write beyond the limit; ignored, it
    // lets the write fail with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    // Soft limit 0, set after the fork, so the parent is not affected. The limit applies to files,
    // and the result still goes through the pipe.
    const rlimit limit{0, RLIM_INFINITY};
    // 1 and 2 tell which step went wrong; real atoms start at 0xC000, so they cannot be mistaken
    // for one. The expected 0 comes from the failed add.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return uint16_t{1};
    // Dropping a reference changes the table too, so it must fail when the table cannot be
    // written.
    if (platform::DeleteGlobalAtom(first)) return uint16_t{2};
    return platform::AddGlobalAtom("One Too Many");
  });
  ASSERT_EQ(added, uint16_t{0});

  EXPECT_EQ(ReadTableFile(), before);
  EXPECT_EQ(AtomName(first), "Kept One");
  EXPECT_EQ(AtomName(second), "Kept Two");
  // The directory may hold one entry only, the table itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left";
}

TEST_F(AtomTableFileTest, AFullTable) {
  std::string table = kMagic;
  // Fills all 16384 numbers from 0xC000 to 0xFFFF. The counter is 32 bits wide because a 16-bit
  // one would wrap to 0 after 0xFFFF and never end the loop.
  for (uint32_t atom = 0xC000; atom <= 0xFFFF; ++atom) {
    table += Record(static_cast<uint16_t>(atom), 1, "Atom " + std::to_string(atom));
  }
  WriteTableFile(table);
  EXPECT_EQ(AtomName(0xFFFF), "Atom 65535");
  EXPECT_EQ(platform::AddGlobalAtom("One More"), 0);
  // 49157 is 0xC005. A name already in the table needs no free number, so it can be added even
  // when the table is full.
  EXPECT_EQ(platform::AddGlobalAtom("ATOM 49157"), 0xC005);
  // Each record has one reference, so this delete frees the number, and the next new name has no
  // other to take.
  EXPECT_TRUE(platform::DeleteGlobalAtom(0xC000));
  EXPECT_EQ(platform::AddGlobalAtom("One More"), 0xC000);
  EXPECT_EQ(AtomName(0xC000), "One More");
}

}  // namespace
