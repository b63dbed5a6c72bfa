// A synchronous wait that retrieves the quit message before completion ends
// the process with exit code 1 through the normal exit path.
#include <cstdio>

#include "node_test_support.h"

namespace node_test {
namespace {

class NodeReleasedAtExit : public messaging::ServiceNode {
 public:
  NodeReleasedAtExit() : ServiceNode("ExitNode", 0) {}
  ~NodeReleasedAtExit() override { std::fputs("node released at exit\n", stderr); }
};

void SendWithQuitAlreadyQueued() {
  // Static, as in the tools: destroyed only by the exit path.
  static NodeReleasedAtExit node;
  platform::PostQuit(0);
  messaging::Command command(1);
  command.SetDestination("Nobody");
  node.Send(command);
  std::fputs("send returned\n", stderr);
}

TEST(NodeExitTest, QuitBeforeCompletionEndsTheProcessWithExitCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendWithQuitAlreadyQueued(), ::testing::ExitedWithCode(1), "node released at exit");
}

}  // namespace
}  // namespace node_test
