// The node when the messaging library cannot be loaded: this program is built
// into a directory of its own, without the library beside it.
#include <gtest/gtest.h>

#include <memory>

#include "messaging/service_node.h"

namespace {

using messaging::Command;
using messaging::ServiceNode;

// Counts its completions and destructions in counters outside itself, so
// that they can be read after an owned command is gone.
class CountingCommand : public Command {
 public:
  CountingCommand(int& completed, int& destroyed)
      : Command(7), completed_(completed), destroyed_(destroyed) {}
  ~CountingCommand() override { ++destroyed_; }
  void Completed() override { ++completed_; }

 private:
  int& completed_;
  int& destroyed_;
};

TEST(NodeWithoutLibrary, ConstructsUnregisteredAndCompletesEverySendAsNotSent) {
  ServiceNode node("Lonely", 0);
  EXPECT_EQ(node.IsRegistered(), 0);
  EXPECT_EQ(node.Name(), nullptr);
  EXPECT_EQ(ServiceNode::NodeExists(1), 0u);

  int completed = 0;
  int destroyed = 0;
  CountingCommand command(completed, destroyed);
  command.SetDestination("Peer");
  EXPECT_EQ(node.Send(command), 1);
  EXPECT_EQ(command.ReturnCode(), messaging::kReturnNotSent);
  EXPECT_EQ(completed, 1);

  messaging::EventSemaphore event(0);
  EXPECT_EQ(node.Send(command, &event), 1);
  EXPECT_EQ(completed, 2);

  int postedCompleted = 0;
  int postedDestroyed = 0;
  EXPECT_EQ(node.Post(std::make_unique<CountingCommand>(postedCompleted, postedDestroyed), 1), 1);
  EXPECT_EQ(postedCompleted, 1);
  EXPECT_EQ(postedDestroyed, 1);

  EXPECT_EQ(node.Deregister(), 1);
  EXPECT_EQ(destroyed, 0);
}

TEST(NodeWithoutLibrary, PassiveNodeLeavesTheCommandAlone) {
  ServiceNode node("Quiet", 1);
  int completed = 0;
  int destroyed = 0;
  auto* command = new CountingCommand(completed, destroyed);
  command->SetReturnCode(42);
  EXPECT_EQ(node.Post(*command, 0), 0);
  EXPECT_EQ(node.Send(*command), 0);
  EXPECT_EQ(command->Source(), nullptr);
  EXPECT_EQ(command->ReturnCode(), 42u);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(destroyed, 0);
  delete command;
}

}  // namespace
