// The state and log directories as an attacker might leave them: a directory
// of another user or one others may write is refused, whatever is missing is
// created with safe modes, and inside a trusted directory no link or foreign
// file is ever followed, read or written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent_test_support.h"
#include "backends/process/process_backend.h"
#include "backends/process/state_store.h"
#include "config/config.h"
#include "support/trusted_directory.h"

namespace {

namespace fs = std::filesystem;
using agent_test::ReadText;
using agent_test::WriteText;

constexpr uid_t kNobody = 65534;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Runs `plant` as the unprivileged user, as an attacker would.
void AsNobody(const std::function<void()>& plant) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    plant();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class TrustedDirectoryTest : public agent_test::ScratchTest {
 protected:
  std::string Refusal(const fs::path& path, mode_t mode = 0700) {
    std::string error;
    const auto directory = agent::TrustedDirectory::Open(path.string(), mode, error);
    return directory ? "" : error;
  }
};

TEST_F(TrustedDirectoryTest, WhatIsMissingIsCreatedWithExactModesWhateverTheUmask) {
  const mode_t saved = umask(0);
  const std::string error = Refusal(scratch_ / "a" / "b" / "state", 0700);
  umask(0077);
  const std::string logError = Refusal(scratch_ / "a" / "log", 0750);
  umask(saved);
  EXPECT_EQ(error, "");
  EXPECT_EQ(logError, "");
  EXPECT_EQ(ModeOf(scratch_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(scratch_ / "a" / "b"), 0755u);
  EXPECT_EQ(ModeOf(scratch_ / "a" / "b" / "state"), 0700u);
  EXPECT_EQ(ModeOf(scratch_ / "a" / "log"), 0750u);
  EXPECT_NE(Refusal("relative/state"), "");
}

TEST_F(TrustedDirectoryTest, ADirectoryOthersControlIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for the agent and another user";
  // An open room under the scratch directory, as /tmp without its sticky bit.
  const fs::path open = scratch_ / "open";
  fs::create_directory(open);
  chmod(open.c_str(), 0777);
  const fs::path sticky = scratch_ / "sticky";
  fs::create_directory(sticky);
  chmod(sticky.c_str(), 01777);
  fs::create_directory(scratch_ / "rootdir");
  AsNobody([&] {
    mkdir((sticky / "theirs").c_str(), 0777);
    chmod((sticky / "theirs").c_str(), 0777);
    mkdir((sticky / "their-parent").c_str(), 0755);
    if (symlink((scratch_ / "rootdir").c_str(), (sticky / "link").c_str()) != 0) _exit(3);
  });
  fs::create_directory(sticky / "their-parent" / "state");
  fs::create_directory(scratch_ / "wide");
  chmod((scratch_ / "wide").c_str(), 0770);

  const std::string notOurs = "is owned by user 65534, not by this user 0; refused";
  const std::string othersWrite = "may be written by its group or by others; refused";
  const struct {
    fs::path path;
    std::string refusal;  // the end of the message
  } cases[] = {
      {sticky / "theirs", sticky.string() + "/theirs " + notOurs},
      {scratch_ / "wide", othersWrite},
      // Root's own directory, but in a parent the other user owns.
      {sticky / "their-parent" / "state", sticky.string() + "/their-parent " + notOurs},
      // A parent others may write, without the sticky bit: they could swap it.
      {open / "mine", open.string() + " " + othersWrite},
      {sticky / "link", "is a symbolic link of another user in " + sticky.string() +
                            ", which others may write; refused"},
  };
  for (const auto& c : cases) {
    const std::string error = Refusal(c.path);
    EXPECT_GE(error.size(), c.refusal.size()) << c.path << ": " << error;
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), c.refusal.size())), c.refusal)
        << c.path << ": " << error;
  }
  // Root's in a sticky room is fine, as under /tmp.
  EXPECT_EQ(Refusal(sticky / "state"), "");
}

// Inside a trusted directory, a link or a foreign file left at a base's
// names (by a fault, or before the directory was ours) is never used.
class PlantedFileTest : public TrustedDirectoryTest {
 protected:
  void SetUp() override {
    TrustedDirectoryTest::SetUp();
    std::string error;
    directory_ = agent::TrustedDirectory::Open((scratch_ / "state").string(), 0700, error);
    ASSERT_TRUE(directory_) << error;
    victim_ = scratch_ / "victim";
    WriteText(victim_, "1 4242 99\n");
  }

  agent::ProcessBackend Backend() const {
    agent::ProcessSettings settings;
    settings.command = {"/bin/sh", "-c", "echo started; exec sleep 60"};
    settings.environment["PATH"] = agent::kDefaultProcessPath;
    return agent::ProcessBackend({settings}, directory_, directory_, "base");
  }
  fs::path In(const std::string& name) const { return scratch_ / "state" / name; }

  agent::TrustedDirectoryPtr directory_;
  fs::path victim_;
};

TEST_F(PlantedFileTest, LinksAreNeitherReadNorWrittenThrough) {
  const agent::StateFile state(directory_, "base.state");
  // A linked state file would name someone else's process.
  fs::create_symlink(victim_, In("base.state"));
  EXPECT_TRUE(state.Load().empty());
  // A linked temporary would be truncated and overwritten.
  fs::remove(In("base.state"));
  fs::create_symlink(victim_, In("base.state.new"));
  EXPECT_EQ(state.Save({{0, 1234, 5, 0}}), "");
  EXPECT_EQ(state.Load(), (std::vector<agent::ProcessRecord>{{0, 1234, 5, 0}}));
  EXPECT_FALSE(fs::is_symlink(In("base.state")));
  // A linked log would take the base's output.
  fs::create_symlink(victim_, In("base.log"));
  agent::ProcessBackend backend = Backend();
  ASSERT_EQ(state.Save({}), "");
  const agent::BackendResult started = backend.Start();
  EXPECT_FALSE(started.ok);
  EXPECT_NE(started.error.find("base.log: is a symbolic link"), std::string::npos) << started.error;
  EXPECT_EQ(ReadText(victim_), "1 4242 99\n");
}

TEST_F(PlantedFileTest, AFifoOrAnotherUsersFileIsNotUsed) {
  ASSERT_EQ(mkfifo(In("base.log").c_str(), 0600), 0);
  agent::ProcessBackend backend = Backend();
  const agent::BackendResult started = backend.Start();  // must not block on the FIFO
  EXPECT_FALSE(started.ok);
  EXPECT_NE(started.error.find("is not a regular file of the agent's user"), std::string::npos)
      << started.error;
  if (geteuid() != 0) return;
  WriteText(In("base.state"), "0 4242 99\n");
  ASSERT_EQ(chown(In("base.state").c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(agent::StateFile(directory_, "base.state").Load().empty());
}

}  // namespace
