// A private key file others may read, or a file of trusted keys others may
// change, is refused, as ssh refuses them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "signing/signing.h"

namespace {

TEST(KeyFileModeTest, OnlyAFileItsOwnerAloneCanReadIsTaken) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("signing_mode_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "operator.key").string();
  ASSERT_EQ(signing::WritePrivateKeyFile(path, *signing::PrivateKey::Generate()), "");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const mode_t mode : {0600, 0400}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_TRUE(signing::LoadPrivateKey(path).key) << std::oct << mode;
  }
  for (const mode_t mode : {0640, 0604, 0644, 0660}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    const signing::LoadedKey loaded = signing::LoadPrivateKey(path);
    EXPECT_FALSE(loaded.key) << std::oct << mode;
    EXPECT_EQ(loaded.error.rfind(path + ": ", 0), 0u) << loaded.error;
  }
  // Not a regular file.
  EXPECT_FALSE(signing::LoadPrivateKey(dir.string()).key);
  std::filesystem::remove_all(dir);
}

TEST(KeyFileModeTest, OnlyItsOwnerMayChangeAFileOfTrustedKeys) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("signing_trust_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "authorized_keys").string();
  { std::ofstream(path) << "# none yet\n"; }
  for (const mode_t mode : {0644, 0600, 0444}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(signing::CheckTrustedKeysFile(path), "") << std::oct << mode;
  }
  for (const mode_t mode : {0664, 0646, 0666, 0620}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    const std::string error = signing::CheckTrustedKeysFile(path);
    EXPECT_EQ(error.rfind(path + ": permissions ", 0), 0u) << std::oct << mode << " " << error;
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // Someone else's file: only root can make one here.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
    EXPECT_NE(signing::CheckTrustedKeysFile(path).find("belongs to user 4321"), std::string::npos);
  }
  // A missing file passes here; reading it says so.
  EXPECT_EQ(signing::CheckTrustedKeysFile((dir / "missing").string()), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
