// Where an installed program (in /usr/bin) leaves SYSNAME.OUT on Linux: in
// the user's state directory only when no one else can make it write
// elsewhere, and never beside the program.
#include "system_name_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kInstalled = "/usr/bin/";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SystemNamePlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sysname-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
  }
  void TearDown() override {
    unsetenv("XDG_STATE_HOME");
    fs::remove_all(directory_);
  }

  // Runs the placement with XDG_STATE_HOME set; its problem, empty when written.
  std::string Place(const fs::path& stateHome) {
    setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    return tool::WriteSystemNameFile(kInstalled, "", "SYS1");
  }

  fs::path directory_;
};

TEST_F(SystemNamePlaceTest, TheUsersOwnStateDirectoryIsCreatedForHimAlone) {
  const fs::path state = directory_ / "state";
  EXPECT_EQ(Place(state), "");
  EXPECT_EQ(ReadText(state / "talven" / "SYSNAME.OUT"), "SYS1");
  EXPECT_EQ(fs::status(state / "talven").permissions(), fs::perms::owner_all);
  EXPECT_EQ(Place(state), "");  // replaced
}

// A user's link makes root write into a directory of the user's choice (say
// /etc); a state directory of another user, or one that others may write,
// is refused; no place is never "beside the program".
TEST_F(SystemNamePlaceTest, RootWritesNowhereAnotherUserCanRedirect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path target = directory_ / "etc";  // stands for /etc
  fs::create_directory(target);
  const fs::path home = directory_ / "home";  // the user nobody's
  fs::create_directories(home / "state");
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((home / "state").c_str(), 65534, 65534), 0);
  const std::string plant = "setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " +
                            target.string() + " " + (home / "state" / "talven").string();
  ASSERT_EQ(std::system(plant.c_str()), 0);
  const fs::path open = directory_ / "open";  // anyone may write
  fs::create_directory(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const fs::path notADirectory = directory_ / "file";
  std::ofstream(notADirectory) << "x";

  const struct {
    fs::path stateHome;
    std::string problem;
  } cases[] = {
      {home / "state",
       "SYSNAME.OUT not written: " + home.string() + " is owned by user 65534, not by this user 0"},
      {open / "state", "SYSNAME.OUT not written: " + open.string() +
                           " may be written by its group or by others; refused"},
      {notADirectory, "SYSNAME.OUT not written: " + notADirectory.string() + " is not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Place(c.stateHome).substr(0, c.problem.size()), c.problem) << c.stateHome;
  }
  EXPECT_FALSE(fs::exists(target / "SYSNAME.OUT"));
  EXPECT_FALSE(fs::exists(open / "state"));
}

}  // namespace
