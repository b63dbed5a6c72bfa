// The Windows build's own parts of the networked library, under Wine:
// whatever needs TLS is refused with one line instead of connecting in the
// clear, file names resolve the Windows way, and the system's names and
// addresses come from Windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config.h"
#include "host.h"
#include "system_identity.h"

namespace wtlipc_nats {
namespace {

namespace fs = std::filesystem;

// Three of the four refusals below end in this exact text. Each puts the file name, a line number
// and the setting's name before it, and the whole line is compared.
const std::string kNoTls =
    "TLS is not available in this build of the library: give nats:// servers on a trusted "
    "network or over loopback";

// Each test gets a folder in the system's temporary directory holding three one-byte files, so
// that a setting naming one of them finds a file that exists. The folder is removed with its
// contents after each test.
class WindowsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / "wtlipc-settings";
    fs::create_directories(directory_);
    for (const char* name : {"pw", "seed", "station.creds"})
      std::ofstream(directory_ / name) << "x";
  }
  void TearDown() override { fs::remove_all(directory_); }

  // The second argument is the name that error lines begin with, and the last is the folder in
  // which the fixture's files lie.
  LoadedSettings Load(const std::string& text) {
    return LoadSettingsText(text, "test.toml", "", directory_.string());
  }

  fs::path directory_;
};

TEST_F(WindowsSettingsTest, WhatNeedsTlsIsRefusedWithOneLine) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"servers = [\"tls://a:4443\"]\n", "test.toml:1: servers: " + kNoTls},
      {"servers = [\"nats://a:4222\", \"tls://b:4443\"]\n", "test.toml:1: servers: " + kNoTls},
      {"\n[tls]\nca = \"missing.pem\"\n", "test.toml:2: tls: " + kNoTls},
      {"[auth]\nuser = \"u\"\npassword_file = \"pw\"\n",
       "test.toml:1: auth: a password needs TLS, which this build of the library lacks: use nkey "
       "with nkey_seed, or credentials"},
  };
  for (const auto& c : cases) {
    const LoadedSettings loaded = Load(c.text);
    ASSERT_EQ(loaded.errors.size(), 1u) << c.text;
    EXPECT_EQ(loaded.errors.front(), c.expected);
  }
}

TEST_F(WindowsSettingsTest, AuthenticationWithoutTlsIsAccepted) {
  for (const char* auth :
       {"nkey = \"UABC\"\nnkey_seed = \"seed\"\n", "credentials = \"station.creds\"\n"}) {
    const LoadedSettings loaded =
        Load(std::string("servers = [\"nats://a:4222\"]\n[auth]\n") + auth);
    // The first error is read only when loading failed, because front() on an empty vector is
    // undefined.
    EXPECT_TRUE(loaded.Ok()) << auth << (loaded.Ok() ? "" : loaded.errors.front());
  }
}

TEST_F(WindowsSettingsTest, RelativeFilesAreTakenFromTheFilesFolder) {
  const fs::path file = directory_ / "wtlipc.toml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is loaded.
  std::ofstream(file) << "[auth]\ncredentials = \"station.creds\"\n";
  const LoadedSettings loaded = LoadSettingsFile(file.string(), "");
  ASSERT_TRUE(loaded.Ok()) << loaded.errors.front();
  // Comparing paths instead of strings lets either kind of slash stand between the parts.
  EXPECT_EQ(fs::path(loaded.settings.auth.credentials), directory_ / "station.creds");
}

TEST(WindowsHostTest, PathsFollowWindowsRules) {
  // The folder of a file in a drive's root keeps its backslash, since "C:" alone would mean the
  // current folder of that drive. A path with a leading backslash but no drive is rooted yet not
  // absolute, and a bare file name gives ".".
  const struct {
    const char* path;
    bool absolute;
    const char* directory;
  } cases[] = {
      {"C:\\ProgramData\\talven\\wtlipc.toml", true, "C:\\ProgramData\\talven"},
      {"c:/talven/wtlipc.toml", true, "c:/talven"},
      {"C:\\wtlipc.toml", true, "C:\\"},
      {"\\\\server\\share\\wtlipc.toml", true, "\\\\server\\share"},
      {"conf\\wtlipc.toml", false, "conf"},
      {"wtlipc.toml", false, "."},
      {"\\wtlipc.toml", false, "\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::IsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(host::DirectoryOf(c.path), c.directory) << c.path;
  }
}

TEST(WindowsHostTest, SystemFileIsUnderProgramData) {
  const char* programData = std::getenv("ProgramData");
  // Building a string from a null pointer is undefined, so the test must stop here if the variable
  // is not set.
  ASSERT_NE(programData, nullptr);
  EXPECT_EQ(host::SystemConfigPath(), std::string(programData) + "\\talven\\wtlipc.toml");
}

TEST(WindowsHostTest, NamesAndAddressesComeFromTheSystem) {
  const std::string name = host::HostName();
  ASSERT_FALSE(name.empty());
  // An empty list passes as well: the loop only demands that the loopback addresses are left out.
  for (const std::string& address : host::InterfaceAddresses()) {
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_NE(address, "::1");
  }
  // With default settings the identity falls back to the host name, and it must answer to that
  // name as a TCP address.
  const SystemIdentity identity = SystemIdentity::FromSettings(Settings{});
  EXPECT_EQ(identity.Name(), name);
  EXPECT_TRUE(identity.AnswersTo(NormalizedAddress("TCP", name)));
}

}  // namespace
}  // namespace wtlipc_nats
