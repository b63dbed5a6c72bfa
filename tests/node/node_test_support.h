// Shared pieces of the node tests: a node and a command that record what
// happens to them, request messages built as a peer would, and a fixture that
// resets the scriptable library and checks that no message block leaks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ipclib/scriptable_control.h"
#include "messaging/command.h"
#include "messaging/message_format.h"
#include "messaging/service_node.h"
#include "platform/platform.h"

namespace node_test {

inline constexpr const char* kNodeName = "TestNode";
inline constexpr const char* kPeerName = "Peer";
// A thread message of the tests' own.
inline constexpr uint32_t kUserMessage = 0x400;

// What happened to one command, kept outside it so that it can be read after
// an owned command was destroyed.
struct CommandTrace {
  std::atomic<int> completed{0};
  std::atomic<int> destroyed{0};
  std::atomic<bool> completedBeforeDestroyed{true};
  std::atomic<uint32_t> completionThread{0};
  std::atomic<uint32_t> returnCode{0};
};

class TracedCommand : public messaging::Command {
 public:
  TracedCommand(CommandTrace& trace, uint32_t code = 7) : Command(code), trace_(trace) {
    SetDestination(kPeerName);
  }
  ~TracedCommand() override {
    if (trace_.completed.load() == 0) trace_.completedBeforeDestroyed = false;
    ++trace_.destroyed;
  }
  void Completed() override {
    trace_.completionThread = platform::CurrentThreadId();
    trace_.returnCode = ReturnCode();
    ++trace_.completed;
  }

 private:
  CommandTrace& trace_;
};

// Records the inbound side: requests handled, periods, passive messages and
// wait-loop messages. The handler's result and reply are configurable.
// Built as TestNode (below).
class TestHandler : public messaging::ServiceNode {
 public:
  explicit TestHandler(int passive = 0, const char* name = kNodeName)
      : ServiceNode(name, passive, Unregistered{}) {}

  std::vector<uint32_t> handledCodes;
  int handlerResult = 1;
  uint32_t handlerReturnCode = 0;
  bool deferReply = false;
  bool giveBack = false;  // defers, then hands the reply back before returning
  messaging::DeferredReply keptReply;
  int periods = 0;
  std::vector<uint32_t> passiveValues;
  std::vector<uint32_t> waitMessages;
  std::function<void(const platform::ThreadMessage&)> onWaitMessage;
  int loopStarted = 0;
  int loopEnded = 0;

  using ServiceNode::DeferReply;  // reached from outside a handler, too

 protected:
  int HandleRequest(messaging::Command& request) override {
    handledCodes.push_back(request.Code());
    request.SetReturnCode(handlerReturnCode);
    if (deferReply) keptReply = DeferReply(request);
    if (giveBack) ReplyOnReturn(std::move(keptReply));
    return handlerResult;
  }
  int PeriodElapsed() override { return ++periods; }
  void HandleMessage(void* message, uint32_t value) override {
    passiveValues.push_back(value);
    ServiceNode::HandleMessage(message, value);
  }
  void ProcessWaitMessage(const platform::ThreadMessage& message) override {
    waitMessages.push_back(message.id);
    if (onWaitMessage) onWaitMessage(message);
  }
  void LoopStarting() override { ++loopStarted; }
  void LoopEnded() override { ++loopEnded; }
};

using TestNode = messaging::Registered<TestHandler>;

// The bytes of a message as a peer builds it: a request (or with auth an
// authorization request) from kPeerName to the test node.
struct BuiltMessage {
  std::vector<uint8_t> bytes;
  uint32_t messageId = 0;
};
BuiltMessage PeerRequest(uint32_t code, bool authorization = false);
// The reply a peer sends to a recorded request.
std::vector<uint8_t> PeerReply(const std::vector<uint8_t>& request, uint32_t returnCode);

// Delivers bytes to the test node on the calling thread.
void DeliverHere(const std::vector<uint8_t>& bytes, uint32_t value = 0);

// The recorded messages handed to EnqueueMessage or EnqueueMessage2.
std::vector<scriptable::Record> TakeEnqueued();

// Runs body on a new thread, which has a message queue of its own.
void OnFreshThread(const std::function<void()>& body);

// Message ids the calling thread's queue holds now; the quit message is
// listed as 0. Ends at a marker it posts itself.
std::vector<uint32_t> DrainQueue();

// Waits (bounded) until predicate holds; false when it never did.
bool WaitUntil(const std::function<bool()>& predicate);

// Resets the library; at the end every message block is freed again.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  uint32_t outstandingAtStart_ = 0;
};

}  // namespace node_test
