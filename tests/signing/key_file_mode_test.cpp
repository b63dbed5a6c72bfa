// A private key file others may read is refused, as ssh refuses one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
