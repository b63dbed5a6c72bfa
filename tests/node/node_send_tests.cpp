// The sending side: registration, synchronous and asynchronous sends, the
// time-out adjustment, refusal and the wake-up of a waiting sender.
#include <algorithm>
#include <memory>
#include <thread>

#include "messaging/ipc_binding.h"
#include "node_test_support.h"

namespace node_test {
namespace {

using messaging::kReturnNotSent;
using messaging::kReturnTimedOut;
using messaging::kWakeUpMessage;

// The braces set every field to zero first, so fields not assigned here do not hold leftover
// values.
ScriptableAutoReply AutoReply(uint32_t returnCode, uint32_t delivery) {
  ScriptableAutoReply config{};
  config.returnCode = returnCode;
  config.delivery = delivery;
  return config;
}

// Replaces an entry of the binding's table for one test.
template <typename Entry>
class EntryOverride {
 public:
  // The members are initialized before the body runs, so saved_ holds the old entry by the time
  // the slot is overwritten. Copying is deleted because a copy would restore the slot a second
  // time.
  EntryOverride(Entry& slot, Entry replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
  ~EntryOverride() { slot_ = saved_; }
  EntryOverride(const EntryOverride&) = delete;
  EntryOverride& operator=(const EntryOverride&) = delete;

 private:
  Entry& slot_;
  Entry saved_;
};

using RegistrationTest = NodeTest;

TEST_F(RegistrationTest, RegistersUnderItsNameAndLeavesOnDestruction) {
  {
    TestNode node;
    EXPECT_EQ(node.IsRegistered(), 1);
    EXPECT_STREQ(node.Name(), kNodeName);
    EXPECT_EQ(ScriptableNodeRegistered(kNodeName), 1u);
  }
  EXPECT_EQ(ScriptableNodeRegistered(kNodeName), 0u);
}

// Without a registration, Send still returns 1 and completes the command once, with the code for
// not sent. The zero count of allocations shows that it gives up before any message is built.
TEST_F(RegistrationTest, RefusedRegistrationKeepsTheNameAndSendsNothing) {
  ScriptableRefuse(SCRIPTABLE_CREATE_SVC_NODE, 1);
  TestNode node;
  EXPECT_EQ(node.IsRegistered(), 0);
  EXPECT_STREQ(node.Name(), kNodeName);
  CommandTrace trace;
  TracedCommand command(trace);
  EXPECT_EQ(node.Send(command), 1);
  EXPECT_EQ(command.ReturnCode(), kReturnNotSent);
  EXPECT_EQ(trace.completed, 1);
  EXPECT_EQ(ScriptableCallCount(SCRIPTABLE_ALLOCATE_MESSAGE), 0u);
}

TEST_F(RegistrationTest, DeregisterLeavesOnceThenEverySendIsNotSent) {
  TestNode node;
  EXPECT_EQ(node.Deregister(), 1);
  // Deregistering again also returns 1, but the library is told only once.
  EXPECT_EQ(node.Deregister(), 1);
  EXPECT_EQ(ScriptableCallCount(SCRIPTABLE_DELETE_SVC_NODE), 1u);
  EXPECT_EQ(node.IsRegistered(), 0);

  CommandTrace syncTrace;
  TracedCommand command(syncTrace);
  EXPECT_EQ(node.Send(command), 1);
  EXPECT_EQ(command.ReturnCode(), kReturnNotSent);
  // The source name is filled in even though the command never leaves the node.
  EXPECT_STREQ(command.Source(), kNodeName);

  CommandTrace postTrace;
  // The node owns this command, so it must complete it first and destroy it afterwards, all before
  // Post returns. The trace lies outside the command and can still be read.
  EXPECT_EQ(node.Post(std::make_unique<TracedCommand>(postTrace), 0), 1);
  EXPECT_EQ(postTrace.completed, 1);
  EXPECT_EQ(postTrace.destroyed, 1);
  EXPECT_TRUE(postTrace.completedBeforeDestroyed);
  EXPECT_EQ(syncTrace.completed, 1);
  EXPECT_EQ(ScriptableCallCount(SCRIPTABLE_ENQUEUE_MESSAGE), 0u);
}

TEST_F(RegistrationTest, NodeExistsPassesItsArgumentThrough) {
  ScriptableSetNodeExistsResult(5);
  EXPECT_EQ(messaging::ServiceNode::NodeExists(77), 5u);
  EXPECT_EQ(ScriptableLastArgument(SCRIPTABLE_SVC_NODE_EXISTS), 77u);
}

TEST_F(RegistrationTest, TerminateEndsAndUnbindsTheLibrary) {
  messaging::ServiceNode::Terminate();
  EXPECT_EQ(ScriptableCallCount(SCRIPTABLE_TERM_APPLICATION), 1u);
  EXPECT_EQ(messaging::Ipc().EnqueueMessage, nullptr);
  EXPECT_EQ(messaging::Ipc().callback, nullptr);
  // The binding is shared by the whole process and Terminate has emptied it, so it is loaded again
  // for the tests that run after this one.
  ASSERT_EQ(messaging::LoadIpcLibrary(), 1);
}

// The user message is dispatched before the quit message ends the loop. The hook that records
// messages belongs to the wait loop of a synchronous send, so Run must leave its list empty.
TEST_F(RegistrationTest, RunDispatchesUntilTheQuitMessage) {
  OnFreshThread([] {
    TestNode node;
    platform::PostThreadMessageTo(platform::CurrentThreadId(), kUserMessage, 0, 0);
    platform::PostQuit(0);
    node.Run();
    EXPECT_EQ(node.loopStarted, 1);
    EXPECT_EQ(node.loopEnded, 1);
    EXPECT_TRUE(node.waitMessages.empty()) << "Run dispatches directly";
  });
}

// A synchronous send whose reply arrives in three ways: on the library's own
// thread, on the sender's thread while its wait loop dispatches, and inside
// the hand-over itself, before the wait has begun.
struct ReplyPath {
  const char* name;
  uint32_t delivery;
  // Tells whether Completed() runs on the thread that called Send. That is so for a held reply,
  // delivered from the wait loop, and for one that arrives during the hand-over, but not for one
  // from the library's thread.
  bool completesOnSenderThread;
};

class SyncSendTest : public NodeTest, public ::testing::WithParamInterface<ReplyPath> {};

// In all three paths Send returns 1 after exactly one completion, with the reply's code in the
// command. The caller's time-out of 4000 is passed to the library, which answers 777, and that
// value replaces it in the command.
TEST_P(SyncSendTest, ReturnsTheReplysCodeAfterOneCompletion) {
  const ReplyPath path = GetParam();
  const ScriptableAutoReply config = AutoReply(0x1234, path.delivery);
  ScriptableSetAutoReply(&config);
  ScriptableSetTimeoutResult(1, 777);
  OnFreshThread([&] {
    TestNode node;
    // A held reply is delivered from the wait loop when this message comes.
    node.onWaitMessage = [](const platform::ThreadMessage& message) {
      if (message.id == kUserMessage) ScriptableDeliverHeld();
    };
    // The message is queued before the send so that the wait loop is sure to find it. On the held
    // path it is what triggers the reply, and without it the send would have nothing to wake it.
    platform::PostThreadMessageTo(platform::CurrentThreadId(), kUserMessage, 0, 0);
    CommandTrace trace;
    TracedCommand command(trace);
    command.SetTimeout(4000);

    EXPECT_EQ(node.Send(command), 1);
    EXPECT_EQ(command.ReturnCode(), 0x1234u);
    EXPECT_EQ(trace.completed, 1);
    EXPECT_EQ(command.Timeout(), 777u) << "the library's time-out replaces the caller's";
    EXPECT_EQ(ScriptableLastArgument(SCRIPTABLE_GET_GLOBAL_TIMEOUT), 4000u);
    EXPECT_EQ(trace.completionThread == platform::CurrentThreadId(), path.completesOnSenderThread);
    if (path.delivery == SCRIPTABLE_ON_CALLER) {
      EXPECT_TRUE(node.waitMessages.empty()) << "completed before the wait: no retrieval";
    }
    // On the library's own thread the delivery may still be finishing when Send returns, so the
    // library must be idle before the messages are counted.
    EXPECT_EQ(ScriptableWaitIdle(10000), 1u);
    // The wake-up message stays behind for the next loop, unless the wait
    // loop consumed it; the user message is still there when it was not
    // needed.
    std::vector<uint32_t> seen = node.waitMessages;
    // Messages the wait loop took and messages still in the queue are put together, so each must
    // appear exactly once whichever side retrieved it.
    for (uint32_t id : DrainQueue()) seen.push_back(id);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kWakeUpMessage), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kUserMessage), 1);
  });
  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);
  EXPECT_EQ(enqueued[0].kind, SCRIPTABLE_RECORD_ENQUEUE);
}

INSTANTIATE_TEST_SUITE_P(
    ReplyPaths, SyncSendTest,
    ::testing::Values(ReplyPath{"LibraryThread", SCRIPTABLE_ON_LIBRARY_THREAD, false},
                      ReplyPath{"SenderWaitLoop", SCRIPTABLE_HELD, true},
                      ReplyPath{"BeforeTheWait", SCRIPTABLE_ON_CALLER, true}),
    [](const ::testing::TestParamInfo<ReplyPath>& caseInfo) { return caseInfo.param.name; });

using EventSendTest = NodeTest;

// The event starts out set, so a send that did not reset it could return before any reply. The
// sender runs on a second thread and blocks, while this thread looks at the event between the
// hand-over and the held reply.
TEST_F(EventSendTest, ResetsBeforeHandOverSetsOnCompletionAndStillPostsTheWakeUp) {
  const ScriptableAutoReply config = AutoReply(3, SCRIPTABLE_HELD);
  ScriptableSetAutoReply(&config);
  messaging::EventSemaphore event(1);
  std::thread sender([&] {
    TestNode node;
    CommandTrace trace;
    TracedCommand command(trace);
    EXPECT_EQ(node.Send(command, &event), 1);
    EXPECT_EQ(command.ReturnCode(), 3u);
    EXPECT_EQ(trace.completed, 1);
    // The event is still set after Send has returned, so the caller can wait on it again without
    // blocking.
    EXPECT_EQ(event.Wait(0), 1);
    platform::ThreadMessage message;
    // The wake-up message goes to the sender's queue even though the sender waited on the event,
    // so a later message loop on that thread will meet it.
    ASSERT_EQ(platform::GetThreadMessage(message), 1);
    EXPECT_EQ(message.id, kWakeUpMessage);
  });
  // The event may be checked only once the hand-over has happened. Before that, the sender might
  // not have reset it yet.
  ASSERT_TRUE(WaitUntil([] { return ScriptableCallCount(SCRIPTABLE_ENQUEUE_MESSAGE) == 1; }));
  EXPECT_EQ(event.Wait(0), 0) << "the event is reset before the hand-over";
  EXPECT_EQ(ScriptableDeliverHeld(), 1u);
  sender.join();
  TakeEnqueued();
}

// The library refuses the message: the record goes, the message is freed and
// the command completes once as not sent, destroyed when the node owns it.
struct RefusalCase {
  const char* name;
  bool post;
  // Passed as the second argument of Post, where a nonzero value selects the library's second
  // enqueue entry. The synchronous case does not use it.
  int alternateEnqueue;
};

class RefusalTest : public NodeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, CompletesOnceAsNotSent) {
  const RefusalCase refusal = GetParam();
  ScriptableRefuse(SCRIPTABLE_ENQUEUE_MESSAGE, 1);
  TestNode node;
  CommandTrace trace;
  if (refusal.post) {
    EXPECT_EQ(node.Post(std::make_unique<TracedCommand>(trace), refusal.alternateEnqueue), 1);
    // An owned command is gone by now, so only its trace can be examined. The return code is
    // checked in the synchronous case, where the test owns the command.
    EXPECT_EQ(trace.destroyed, 1);
    EXPECT_TRUE(trace.completedBeforeDestroyed);
  } else {
    TracedCommand command(trace);
    EXPECT_EQ(node.Send(command), 1);
    EXPECT_EQ(command.ReturnCode(), kReturnNotSent);
  }
  EXPECT_EQ(trace.completed, 1);
  EXPECT_EQ(ScriptableCallCount(SCRIPTABLE_ENQUEUE_MESSAGE2), refusal.alternateEnqueue ? 1u : 0u);
  // Nothing is left listed: a later tick expires nothing.
  ScriptableDeliverTick(kNodeName, 0xFFFFFFFFu, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(trace.completed, 1);
  TakeEnqueued();
}

INSTANTIATE_TEST_SUITE_P(Sends, RefusalTest,
                         ::testing::Values(RefusalCase{"SyncSend", false, 0},
                                           RefusalCase{"OwnedPost", true, 0},
                                           RefusalCase{"OwnedPostAlternate", true, 1}),
                         [](const ::testing::TestParamInfo<RefusalCase>& caseInfo) {
                           return caseInfo.param.name;
                         });

// The library refuses only after a tick on another path has expired the
// request: the refusal must neither complete nor destroy it again.
int32_t TALVEN_WINAPI ExpireThenRefuse(void* /*message*/) {
  // The request is already listed when the hand-over runs, so the largest possible tick expires it
  // here, before the 0 below reports the refusal.
  ScriptableDeliverTick(kNodeName, 0xFFFFFFFFu, SCRIPTABLE_ON_CALLER);
  return 0;
}

class RefusalAfterExpiryTest : public NodeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusalAfterExpiryTest, CompletesOnlyOnceAsTimedOut) {
  const bool post = GetParam();
  // The table entry is replaced for the whole test and put back when this object goes out of
  // scope, even if an assertion fails.
  EntryOverride<::EnqueueMessageFn> refuse(messaging::Ipc().EnqueueMessage, &ExpireThenRefuse);
  OnFreshThread([post] {
    TestNode node;
    CommandTrace trace;
    if (post) {
      EXPECT_EQ(node.Post(std::make_unique<TracedCommand>(trace), 0), 1);
      EXPECT_EQ(trace.destroyed, 1);
    } else {
      TracedCommand command(trace);
      EXPECT_EQ(node.Send(command), 1);
      // The expiry came first, so its code stays and the refusal does not overwrite it with the
      // one for not sent.
      EXPECT_EQ(command.ReturnCode(), kReturnTimedOut);
      // Exactly one wake-up is left in the queue: the expiry posted it and the refusal must not
      // add another.
      EXPECT_EQ(DrainQueue(), std::vector<uint32_t>{kWakeUpMessage});
    }
    EXPECT_EQ(trace.completed, 1);
  });
}

INSTANTIATE_TEST_SUITE_P(Sends, RefusalAfterExpiryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& caseInfo) {
                           return caseInfo.param ? "OwnedPost" : "SyncSend";
                         });

using ExpiryTest = NodeTest;

// Timeout() shows what is left. A tick of 5000 against 5000 leaves 0 without expiring, a tick of 0
// is not longer than 0, and only the tick of 1 is longer than what remains.
TEST_F(ExpiryTest, ExpiresOnlyOnATickLongerThanWhatIsLeft) {
  TestNode node;
  CommandTrace trace;
  TracedCommand command(trace);
  command.SetTimeout(5000);
  ASSERT_EQ(node.Post(command, 0), 1);

  ScriptableDeliverTick(kNodeName, 5000, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(command.Timeout(), 0u);
  ScriptableDeliverTick(kNodeName, 0, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(trace.completed, 0) << "a tick of 0 never expires";
  ScriptableDeliverTick(kNodeName, 1, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(trace.completed, 1);
  EXPECT_EQ(command.ReturnCode(), kReturnTimedOut);

  // The late reply matches nothing and is dropped.
  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);
  DeliverHere(PeerReply(enqueued[0].bytes, 9));
  EXPECT_EQ(trace.completed, 1);
  EXPECT_EQ(command.ReturnCode(), kReturnTimedOut);
}

// The tick of 60 is longer than the 50 left to the second command, which expires, while the other
// two keep 100 - 60 = 40. Removing the middle record must not break the search for its neighbours.
TEST_F(ExpiryTest, ExpiresAMiddleRecordAndKeepsTheOthersMatchable) {
  TestNode node;
  CommandTrace traces[3];
  TracedCommand first(traces[0]);
  TracedCommand second(traces[1]);
  TracedCommand third(traces[2]);
  first.SetTimeout(100);
  second.SetTimeout(50);
  third.SetTimeout(100);
  for (TracedCommand* command : {&first, &second, &third}) ASSERT_EQ(node.Post(*command, 0), 1);

  ScriptableDeliverTick(kNodeName, 60, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(traces[1].completed, 1);
  EXPECT_EQ(second.ReturnCode(), kReturnTimedOut);
  EXPECT_EQ(first.Timeout(), 40u);
  EXPECT_EQ(third.Timeout(), 40u);

  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 3u);
  // The third command is answered before the first, so replies must be matched by message id and
  // not by the order of sending.
  DeliverHere(PeerReply(enqueued[2].bytes, 33));
  DeliverHere(PeerReply(enqueued[0].bytes, 11));
  EXPECT_EQ(first.ReturnCode(), 11u);
  EXPECT_EQ(third.ReturnCode(), 33u);
  for (const CommandTrace& trace : traces) EXPECT_EQ(trace.completed, 1);
}

TEST_F(ExpiryTest, AcknowledgementCompletesItsPendingRequest) {
  TestNode node;
  CommandTrace trace;
  TracedCommand command(trace);
  // Starting from 5 makes the final 0 meaningful: it can only come from the acknowledgement.
  command.SetReturnCode(5);
  ASSERT_EQ(node.Post(command, 0), 1);
  auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);
  std::vector<uint8_t>& request = enqueued[0].bytes;
  // The recorded request is turned into an authorization request but keeps its message id, so the
  // acknowledgement built from it matches the waiting command.
  messaging::wire::Write16(request.data(), messaging::MessageHeader::kOffsetType,
                           static_cast<uint16_t>(messaging::MessageType::AuthorizationRequest));
  void* acknowledgement = messaging::BuildAcknowledgement(request.data());
  ASSERT_NE(acknowledgement, nullptr);
  const auto* begin = static_cast<const uint8_t*>(acknowledgement);
  // The first four bytes hold the total length. The message is copied before it is freed, since
  // the delivery below still needs its bytes.
  const std::vector<uint8_t> bytes(begin, begin + messaging::wire::Read32(begin, 0));
  messaging::IpcFreeMessage(acknowledgement);

  DeliverHere(bytes);
  EXPECT_EQ(trace.completed, 1);
  EXPECT_EQ(command.ReturnCode(), 0u);
}

// A malformed reply that carries the id of a waiting request must not
// complete it: parsing would fail and leave the return code 0, and the tool
// would report success. The request waits on and expires.
TEST_F(ExpiryTest, AMalformedReplyWithTheIdOfAWaitingRequestCompletesNothing) {
  using messaging::MessageHeader;
  using messaging::wire::Read16;
  using messaging::wire::Write16;
  const struct {
    const char* name;
    void (*damage)(std::vector<uint8_t>& bytes);
  } damages[] = {
      {"source without its NUL",
       [](std::vector<uint8_t>& b) {
         const uint16_t offset = Read16(b.data(), MessageHeader::kOffsetSourceOffset);
         const uint16_t length = Read16(b.data(), MessageHeader::kOffsetSourceLength);
         b[offset + length - 1] = 'x';
       }},
      {"parameter count past the end",
       [](std::vector<uint8_t>& b) { Write16(b.data(), MessageHeader::kOffsetParamCount, 4000); }},
      {"data offset past the end",
       [](std::vector<uint8_t>& b) {
         // An offset of size + 1 lies beyond the last byte and even beyond the end position, so no
         // data can start there.
         Write16(b.data(), MessageHeader::kOffsetDataOffset, static_cast<uint16_t>(b.size() + 1));
       }},
  };
  TestNode node;
  CommandTrace trace;
  TracedCommand command(trace);
  command.SetTimeout(5000);
  command.SetReturnCode(5);
  ASSERT_EQ(node.Post(command, 0), 1);
  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);

  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Each round starts from a fresh valid reply, so the damages do not add up and each one must
    // be enough by itself to have the reply ignored.
    std::vector<uint8_t> reply = PeerReply(enqueued[0].bytes, 9);
    damage.damage(reply);
    DeliverHere(reply);
    EXPECT_EQ(trace.completed, 0);
  }
  // A single tick just longer than the full 5000 expires the command, which shows that it was
  // still listed after the three damaged replies.
  ScriptableDeliverTick(kNodeName, 5001, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(trace.completed, 1);
  EXPECT_EQ(command.ReturnCode(), kReturnTimedOut);
}

// Unlike a command's time-out, the period ends when it reaches zero. After the tick of 3500 it
// starts again at 1000, the 999 leaves 1, and the tick of 1 completes it. A period of 0 switches
// it off.
TEST_F(ExpiryTest, PeriodRunsOutOncePerTickAndStopsAtZero) {
  TestNode node;
  node.SetPeriod(1000);
  ScriptableDeliverTick(kNodeName, 3500, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(node.periods, 1) << "the excess is not carried over";
  ScriptableDeliverTick(kNodeName, 999, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(node.periods, 1);
  ScriptableDeliverTick(kNodeName, 1, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(node.periods, 2);
  node.SetPeriod(0);
  ScriptableDeliverTick(kNodeName, 5000, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(node.periods, 2);
}

// A passive node leaves the command as it was: Send returns 0, no source is filled in, nothing
// completes and nothing is enqueued. An incoming request goes to the passive hook with the value
// it was delivered with, here 99, and not to the request handler.
TEST_F(ExpiryTest, PassiveNodeIgnoresTicksAndHandsMessagesOver) {
  TestNode node(1);
  node.SetPeriod(1000);
  CommandTrace trace;
  TracedCommand command(trace);
  EXPECT_EQ(node.Send(command), 0);
  EXPECT_EQ(command.Source(), nullptr);
  ScriptableDeliverTick(kNodeName, 5000, SCRIPTABLE_ON_CALLER);
  EXPECT_EQ(node.periods, 0);
  DeliverHere(PeerRequest(4).bytes, 99);
  EXPECT_EQ(node.passiveValues, std::vector<uint32_t>{99});
  EXPECT_TRUE(node.handledCodes.empty());
  EXPECT_EQ(trace.completed, 0);
  EXPECT_EQ(ScriptableCallCount(SCRIPTABLE_ENQUEUE_MESSAGE), 0u);
}

}  // namespace
}  // namespace node_test
