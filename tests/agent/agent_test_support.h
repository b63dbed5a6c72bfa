// Shared pieces of the agent's tests: a scratch directory per test and
// bounded waiting.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace agent_test {

// Waits (bounded) until predicate holds; false when it never did.
inline bool WaitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A list of trusted keys, which only its owner may change whatever the umask:
// others' rights to write would have it refused.
inline void WriteKeyList(const std::filesystem::path& path, const std::string& text) {
  WriteText(path, text);
  std::filesystem::permissions(
      path, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
      std::filesystem::perm_options::remove);
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A session of another user's (nobody's) whose leader has ended, leaving
// one sleeper in it: what someone who got a dead base leader's process id
// makes of it with setsid() and a fork. Needs root.
class StrangersSession {
 public:
  StrangersSession() {
    int report[2];
    if (pipe(report) != 0) return;
    session_ = fork();
    if (session_ == 0) {
      close(report[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0 || setsid() < 0) _exit(3);
      const pid_t sleeper = fork();
      if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(4);
      }
      _exit(write(report[1], &sleeper, sizeof sleeper) == sizeof sleeper ? 0 : 5);
    }
    close(report[1]);
    if (session_ > 0 && read(report[0], &sleeper_, sizeof sleeper_) != sizeof sleeper_) {
      sleeper_ = -1;
    }
    close(report[0]);
    if (session_ > 0) waitpid(session_, nullptr, 0);  // the leader is gone
  }
  ~StrangersSession() {
    if (sleeper_ > 0) kill(sleeper_, SIGKILL);
  }
  StrangersSession(const StrangersSession&) = delete;
  StrangersSession& operator=(const StrangersSession&) = delete;
  bool Made() const { return session_ > 0 && sleeper_ > 0; }
  pid_t session() const { return session_; }
  pid_t sleeper() const { return sleeper_; }

 private:
  pid_t session_ = -1;
  pid_t sleeper_ = -1;
};

// A fresh directory under the temporary directory, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        std::string("talven_agent_") + info->name() + "_" + std::to_string(std::random_device{}());
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    scratch_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(scratch_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  std::filesystem::path scratch_;
};

}  // namespace agent_test
