// A private key file others may read is refused, as ssh refuses one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "signing/signing.h"

namespace {

// Writes one generated key and then changes only the file's mode between loads, so a refusal can
// come from the mode alone.
TEST(KeyFileModeTest, OnlyAFileItsOwnerAloneCanReadIsTaken) {
  // The process id keeps the directory apart from that of another run at the same time.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("signing_mode_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "operator.key").string();
  ASSERT_EQ(signing::WritePrivateKeyFile(path, *signing::PrivateKey::Generate()), "");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // st_mode also holds the file type; the mask 0777 leaves the nine permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const mode_t mode : {0600, 0400}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_TRUE(signing::LoadPrivateKey(path).key) << std::oct << mode;
  }
  // Each mode adds at least one bit beyond the owner's: 0640 lets the group read, 0604 others,
  // 0644 both, and 0660 lets the group read and write.
  for (const mode_t mode : {0640, 0604, 0644, 0660}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    const signing::LoadedKey loaded = signing::LoadPrivateKey(path);
    EXPECT_FALSE(loaded.key) << std::oct << mode;
    // rfind from position 0 can match only at the start, so the result 0 means that the message
    // begins with the path and a colon.
    EXPECT_EQ(loaded.error.rfind(path + ": ", 0), 0u) << loaded.error;
  }
  // Not a regular file.
  EXPECT_FALSE(signing::LoadPrivateKey(dir.string()).key);
  std::filesystem::remove_all(dir);
}

// The path to a key file as ssh checks it: a key reached through a link that
// another user planted where anyone may write, or kept in a directory
// someone else may change, is refused with the directory to mend.
TEST(KeyFileModeTest, AKeyReachedThroughWhatOthersMayChangeIsRefused) {
  // Making the link below as user 65534 takes root's rights; without them the test is skipped, not
  // failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X's in the string's own buffer, so the pattern becomes the
  // directory's name.
  std::string pattern = (fs::temp_directory_path() / "signing_path_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // mkdtemp makes the directory with mode 0700; user 65534 needs the search bit of 0755 to reach
  // sticky inside it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const fs::path safe = dir / "safe";
  const fs::path open = dir / "open";
  const fs::path sticky = dir / "sticky";
  for (const fs::path& d : {safe, open, sticky}) fs::create_directory(d);
  ASSERT_EQ(chmod(safe.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  // In a 01777 directory anyone may create entries, but the sticky bit stops users from removing
  // or renaming each other's.
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  const std::string key = (safe / "operator.key").string();
  ASSERT_EQ(signing::WritePrivateKeyFile(key, *signing::PrivateKey::Generate()), "");
  ASSERT_EQ(signing::WritePrivateKeyFile((open / "operator.key").string(),
                                         *signing::PrivateKey::Generate()),
            "");
  const std::string planted = (sticky / "operator.key").string();
  ASSERT_EQ(std::system(
                ("setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " + key + " " + planted)
                    .c_str()),
            0);
  // Same directory and same target as the planted link, but made by root, who runs the test: the
  // owner of the link is what differs.
  fs::create_symlink(key, sticky / "ours.key");

  const struct {
    std::string path;
    std::string error;  // the start of it; empty: taken
  } cases[] = {
      {key, ""},
      {(sticky / "ours.key").string(), ""},
      {planted, planted + ": reached through the symbolic link " + planted + " of user 65534"},
      {(open / "operator.key").string(), (open / "operator.key").string() + ": directory " +
                                             open.string() +
                                             " (mode 0777) may be changed by its group or others: "
                                             "move the file elsewhere, or run chmod go-w " +
                                             open.string()},
  };
  for (const auto& c : cases) {
    const signing::LoadedKey loaded = signing::LoadPrivateKey(c.path);
    EXPECT_EQ(static_cast<bool>(loaded.key), c.error.empty()) << c.path << ": " << loaded.error;
    // Compares as much of the message as the case gives; for a key that is taken this is zero
    // characters.
    EXPECT_EQ(loaded.error.substr(0, c.error.size()), c.error);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
