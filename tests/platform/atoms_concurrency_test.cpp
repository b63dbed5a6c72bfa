/*
 * Four threads add the same global atom at once, and the reference count is then checked by
 * deleting it one reference at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Every add must count: a lost update would leave the atom gone too early.
TEST(GlobalAtomConcurrencyTest, ConcurrentAddsLoseNoReference) {
  constexpr int kThreads = 4;
  constexpr int kAddsEach = 25;
  const char* const name = "Talven Concurrent Atom";
  std::vector<std::vector<uint16_t>> atoms(kThreads);
  std::vector<std::thread> threads;
  // Each thread fills a vector of its own, so the results need no lock.
  for (auto& added : atoms) {
    threads.emplace_back([&added, name] {
      for (int i = 0; i < kAddsEach; ++i) added.push_back(platform::AddGlobalAtom(name));
    });
  }
  for (auto& thread : threads) thread.join();

  const uint16_t atom = atoms[0][0];
  ASSERT_NE(atom, 0);
  for (const auto& added : atoms) {
    for (const uint16_t each : added) ASSERT_EQ(each, atom);
  }
  char buffer[64];
  // Starts at 1 to leave one reference: 4 x 25 = 100 adds, 99 deletes here. The name must still be
  // there, and the 100th delete must remove it.
  for (int i = 1; i < kThreads * kAddsEach; ++i) ASSERT_TRUE(platform::DeleteGlobalAtom(atom));
  EXPECT_NE(platform::GlobalAtomName(atom, buffer, sizeof buffer), 0u);
  EXPECT_TRUE(platform::DeleteGlobalAtom(atom));
  EXPECT_EQ(platform::GlobalAtomName(atom, buffer, sizeof buffer), 0u);
}

}  // namespace
