// The registry of bases: a reload the system cannot give threads for is
// refused whole, and the threads of removed bases go once their last
// command has run.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_test_support.h"
#include "nodes/base_registry.h"

namespace {

using agent::BaseConfig;
using agent::BaseRegistry;

class IdleBackend : public agent::Backend {
 public:
  agent::BackendResult Start() override { return {}; }
  agent::BackendResult Stop() override { return {}; }
  agent::BaseStatus Status() override { return {}; }
};

// Counts its own destruction.
class CountedBackend : public IdleBackend {
 public:
  explicit CountedBackend(std::shared_ptr<std::atomic<int>> destroyed)
      : destroyed_(std::move(destroyed)) {}
  ~CountedBackend() override { ++*destroyed_; }

 private:
  std::shared_ptr<std::atomic<int>> destroyed_;
};

agent::BackendFactory IdleFactory() {
  return [](const BaseConfig&, std::string&) { return std::make_unique<IdleBackend>(); };
}

std::vector<BaseConfig> Bases(const std::vector<std::string>& names) {
  std::vector<BaseConfig> bases;
  for (const std::string& name : names)
    bases.push_back({name, agent::BackendKind::Process, {}, {}});
  return bases;
}

size_t ThreadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST(BaseRegistry, RemovedBasesLetGoOfTheirThreadsOnceTheirCommandsHaveRun) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  BaseRegistry registry([destroyed](const BaseConfig&, std::string&) {
    return std::make_unique<CountedBackend>(destroyed);
  });
  ASSERT_EQ(registry.Apply(Bases({"a", "b", "c"})), "");
  const size_t threads = ThreadsOfThisProcess();
  ASSERT_EQ(registry.Apply(Bases({"c"})), "");
  size_t released = 0;
  EXPECT_TRUE(agent_test::WaitUntil([&] {
    released += registry.ReleaseFinished();
    return released == 2;
  }));
  // Released means gone: both threads joined and both backends destroyed.
  EXPECT_EQ(ThreadsOfThisProcess(), threads - 2);
  EXPECT_EQ(destroyed->load(), 2);
  EXPECT_EQ(registry.Size(), 1u);
  EXPECT_EQ(registry.ReleaseFinished(), 0u);
}

// Threads refused by the system (here: a user's process limit already
// reached) fail the reload with the reason and leave the bases as they were.
TEST(BaseRegistry, AReloadWithoutThreadsIsRefusedAndChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user with a limit of its own";
  // In a fresh process (the test program run again), which may start
  // threads after a user switch that would otherwise apply to all of ours.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto reloadWithoutThreads = [] {
    BaseRegistry registry(IdleFactory());
    if (!registry.Apply(Bases({"kept"})).empty()) _exit(2);
    const rlimit limit{1, 1};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0) {
      _exit(3);
    }
    std::string error;
    try {
      error = registry.Apply(Bases({"new1", "new2"}));
    } catch (...) {
      _exit(6);  // what once aborted the agent
    }
    if (error.find("cannot start its thread") == std::string::npos) _exit(4);
    _exit(registry.Size() == 1 && registry.Find("kept") && !registry.Find("new1") ? 0 : 5);
  };
  EXPECT_EXIT(reloadWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
