#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "messaging/command.h"

namespace messaging {
namespace {

TEST(MessageIdTest, ThreadsBuildingAtOnceNeverShareAnId) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    threads.emplace_back([&mine] {
      Command command(1);
      for (int i = 0; i < kPerThread; ++i) {
        command.AssignMessageId();
        mine.push_back(command.MessageId());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& mine : ids) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace messaging
