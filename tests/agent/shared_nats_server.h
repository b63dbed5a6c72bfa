// One real nats-server for a whole test program: the test's own node binds
// the networked library once per process, so every test of the program
// talks to the same server.
#pragma once

#include <gtest/gtest.h>

#include "nats_server.h"

namespace agent_test {

// The program's server from before its first test until after its last;
// null outside that.
inline testing_support::NatsServer* shared_server = nullptr;

// Register once per test program with ::testing::AddGlobalTestEnvironment.
class SharedServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { shared_server = new testing_support::NatsServer(); }
  void TearDown() override {
    delete shared_server;
    shared_server = nullptr;
  }
};

}  // namespace agent_test
