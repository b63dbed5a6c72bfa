// Backends of different bases run on different threads at the same time,
// each with its own bus connection.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backends/systemd/systemd_backend.h"
#include "systemd_mock.h"

namespace systemd_test {
namespace {

TEST_F(SystemdMockTest, BasesOnDifferentThreadsDoNotMixTheirJobs) {
  constexpr int kBases = 3;
  constexpr int kRounds = 5;
  std::vector<std::vector<std::string>> units(kBases);
  for (int base = 0; base < kBases; ++base) {
    for (int unit = 0; unit < 2; ++unit) {
      units[base].push_back("b" + std::to_string(base) + "u" + std::to_string(unit) + ".service");
      mock_->AddUnit(units[base].back(), "inactive", static_cast<uint32_t>(100 + base));
    }
  }
  // Signals of one base's jobs reach every connection; each must wait for its own.
  mock_->JobsEndLater("StartUnit", 20);

  // Sized before a thread starts, and each thread appends only to its own errors[base], so no lock
  // is needed.
  std::vector<std::vector<std::string>> errors(kBases);
  std::vector<std::thread> threads;
  for (int base = 0; base < kBases; ++base) {
    threads.emplace_back([&, base] {
      auto backend = MakeBackend(units[base]);
      for (int round = 0; round < kRounds; ++round) {
        // Both starts run, left to right, before the loop body sees either result, so the second
        // one meets units the first was asked to start.
        for (const agent::BackendResult& result : {backend->Start(), backend->Start()}) {
          if (!result.ok) errors[base].push_back(result.error);
        }
        if (backend->Status().state != agent::BaseState::Running) {
          errors[base].push_back("not running after start");
        }
        if (auto result = backend->Stop(); !result.ok) errors[base].push_back(result.error);
        if (backend->Status().state != agent::BaseState::Stopped) {
          errors[base].push_back("not stopped after stop");
        }
      }
    });
  }
  // The threads use units, errors and the fixture by reference, and errors is read below, so they
  // must have ended first.
  for (std::thread& thread : threads) thread.join();

  for (int base = 0; base < kBases; ++base) {
    // The message is built only when the check fails, so front() is not reached on an empty list.
    EXPECT_TRUE(errors[base].empty()) << "base " << base << ": " << errors[base].front();
  }
  // Each round allows 2 units x (1 StartUnit + 1 StopUnit) = 4 calls, 60 in total; a second start
  // that queued jobs again would make it 6 a round.
  EXPECT_EQ(mock_->JobCalls().size(), size_t{kBases * kRounds * 4});
}

}  // namespace
}  // namespace systemd_test
