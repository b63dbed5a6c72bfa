// The inbound side: requests and their replies, deferred replies, held
// requests, the automatic acknowledgement and messages the node refuses to
// read.
#include <string>

#include "node_test_support.h"

namespace node_test {
namespace {

using messaging::MessageHeader;
using messaging::MessageType;

struct SentMessage {
  MessageHeader header;
  std::string source;
  std::string destination;
};

// The header's offsets count from the start of the message, and both names are read up to their
// NUL. The bytes must therefore be well formed, or the reads could run past the end. The names are
// copied, so the result does not depend on the record afterwards.
SentMessage Decode(const scriptable::Record& record) {
  SentMessage sent;
  sent.header = MessageHeader::Read(record.bytes.data());
  const auto* text = reinterpret_cast<const char*>(record.bytes.data());
  sent.source = text + sent.header.sourceOffset;
  sent.destination = text + sent.header.destinationOffset;
  return sent;
}

// A reply travels the opposite way to its request, so the node is its source and the peer its
// destination. A failed ASSERT leaves only this function and the calling test goes on.
void ExpectReply(const scriptable::Record& record, uint32_t messageId, uint32_t code,
                 MessageType type = MessageType::Reply) {
  ASSERT_TRUE(messaging::IsWellFormed(record.bytes.data()));
  const SentMessage reply = Decode(record);
  EXPECT_EQ(reply.header.type, static_cast<uint16_t>(type));
  EXPECT_EQ(reply.header.messageId, messageId);
  EXPECT_EQ(reply.header.code, code);
  EXPECT_EQ(reply.source, kNodeName);
  EXPECT_EQ(reply.destination, kPeerName);
}

using RequestTest = NodeTest;

// A plain node carries nothing out: it never answers with success.
TEST_F(RequestTest, APlainNodeAnswersAtOnceThatItHandledNothing) {
  messaging::ServiceNode node(kNodeName, 0);
  const BuiltMessage request = PeerRequest(9);
  DeliverHere(request.bytes);
  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);
  ExpectReply(enqueued[0], request.messageId, messaging::kReturnNotHandled);
  EXPECT_EQ(Decode(enqueued[0]).header.paramCount, 0u);
}

// A request that comes while a handler is still being built finds no node:
// nothing half built handles it or answers it.
TEST_F(RequestTest, ARequestDuringConstructionReachesNoHalfBuiltHandler) {
  // The request is delivered from inside the handler's own constructor, before the Registered
  // wrapper around it is complete. Both counters get their initial zero before the constructor
  // body runs, so what the body stores in them is kept.
  class LateHandler : public TestHandler {
   public:
    LateHandler() {
      const std::vector<uint8_t> bytes = PeerRequest(3).bytes;
      deliveredWhileBuilding = ScriptableDeliverMessage(
          kNodeName, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, SCRIPTABLE_ON_CALLER);
      enqueuedWhileBuilding = TakeEnqueued().size();
    }
    uint32_t deliveredWhileBuilding = 0;
    size_t enqueuedWhileBuilding = 0;
  };
  messaging::Registered<LateHandler> node;
  EXPECT_EQ(node.deliveredWhileBuilding, 0u);
  EXPECT_EQ(node.enqueuedWhileBuilding, 0u);
  EXPECT_TRUE(node.handledCodes.empty());
  // A request after construction is handled and answered, so the earlier one was ignored because
  // of its timing and not because the node never registered.
  const BuiltMessage request = PeerRequest(4);
  DeliverHere(request.bytes);
  EXPECT_EQ(node.handledCodes, std::vector<uint32_t>{4});
  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);
  ExpectReply(enqueued[0], request.messageId, 0);
}

// The handler's result and the reply's code are independent: a result of 0 asks the thread to
// quit, while the reply still carries 21. The quit message goes to the queue of the thread that
// handled the request, so a thread of its own keeps it away from other tests.
TEST_F(RequestTest, HandlerThatReturnsZeroStillRepliesThenQuits) {
  OnFreshThread([] {
    TestNode node;
    node.handlerResult = 0;
    node.handlerReturnCode = 21;
    const BuiltMessage request = PeerRequest(5);
    DeliverHere(request.bytes);
    EXPECT_EQ(node.handledCodes, std::vector<uint32_t>{5});
    const auto enqueued = TakeEnqueued();
    ASSERT_EQ(enqueued.size(), 1u);
    ExpectReply(enqueued[0], request.messageId, 21);
    platform::ThreadMessage message;
    EXPECT_EQ(platform::GetThreadMessage(message), 0) << "the quit message follows the reply";
  });
}

TEST_F(RequestTest, DeferredReplyGoesOutOnceThroughItsOwner) {
  TestNode node;
  node.deferReply = true;
  node.handlerReturnCode = 44;
  const BuiltMessage request = PeerRequest(6);
  DeliverHere(request.bytes);
  ASSERT_TRUE(node.keptReply);
  EXPECT_TRUE(TakeEnqueued().empty());

  // Only the request being handled can be deferred.
  messaging::Command other(1);
  // No handler is running at this point and this command never arrived as a request, so there is
  // nothing to defer.
  EXPECT_FALSE(node.DeferReply(other));

  // The length 3 counts the NUL after "ok". The parameter is added after the handler has returned,
  // and the final count of 1 shows that a deferred request can still be filled in until it is
  // sent.
  ASSERT_TRUE(node.keptReply.Request().AddReplyParamCopy("ok", 3));
  messaging::DeferredReply moved = std::move(node.keptReply);
  EXPECT_EQ(node.keptReply.Send(), 0);  // moved from: nothing to send
  EXPECT_EQ(moved.Send(), 1);           // sends and frees the request
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved.Send(), 0);
  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);
  // The code 44 was set while the handler ran, and it outlives both the deferral and the move.
  ExpectReply(enqueued[0], request.messageId, 44);
  EXPECT_EQ(Decode(enqueued[0]).header.paramCount, 1u);
}

// Two ways of not keeping a deferral: handed back inside the handler, the request gets the normal
// reply with code 45, whereas a deferral dropped later sends nothing at all, so the peer receives
// no answer.
TEST_F(RequestTest, DeferredReplyGivenBackOrDroppedIsAnsweredAsSuch) {
  TestNode node;
  node.handlerReturnCode = 45;
  node.deferReply = true;
  node.giveBack = true;
  const BuiltMessage givenBack = PeerRequest(7);
  DeliverHere(givenBack.bytes);
  EXPECT_FALSE(node.keptReply);
  auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);  // answered as the handler returned
  ExpectReply(enqueued[0], givenBack.messageId, 45);

  node.giveBack = false;
  DeliverHere(PeerRequest(8).bytes);
  ASSERT_TRUE(node.keptReply);
  node.keptReply = messaging::DeferredReply();  // freed unanswered
  EXPECT_TRUE(TakeEnqueued().empty());
}

// While dispatch is off, requests are held without a handler call or a reply. Switching it on
// handles all of them before the call returns, last arrival first: codes 1, 2, 3 come out as 3, 2,
// 1.
TEST_F(RequestTest, HeldRequestsAreHandledNewestFirst) {
  TestNode node;
  EXPECT_EQ(node.EnableDispatch(0), 0);
  std::vector<BuiltMessage> requests;
  for (uint32_t code : {1u, 2u, 3u}) {
    requests.push_back(PeerRequest(code));
    DeliverHere(requests.back().bytes);
  }
  EXPECT_TRUE(node.handledCodes.empty());
  EXPECT_TRUE(TakeEnqueued().empty());

  EXPECT_NE(node.EnableDispatch(1), 0);
  EXPECT_EQ(node.handledCodes, (std::vector<uint32_t>{3, 2, 1}));
  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 3u);
  // The replies follow the handling order, so enqueued[0] answers requests[2] and enqueued[2]
  // answers requests[0].
  for (size_t i = 0; i < 3; ++i) ExpectReply(enqueued[i], requests[2 - i].messageId, 0);
}

// Destroying the node does not answer what it still holds: no reply goes out for the request.
TEST_F(RequestTest, HeldRequestsAreFreedWithTheNode) {
  {
    TestNode node;
    node.EnableDispatch(0);
    DeliverHere(PeerRequest(1).bytes);
  }
  EXPECT_TRUE(TakeEnqueued().empty());
}

TEST_F(RequestTest, HandlerSwitchingDispatchOffKeepsTheRestHeld) {
  class SwitchingHandler : public TestHandler {
   protected:
    int HandleRequest(messaging::Command& request) override {
      // Dispatch goes off before the request is processed, so the node must look at the switch
      // again after each handler call. Of the held requests 1 and 2, the first EnableDispatch(1)
      // handles 2 and stops, and the next one handles 1.
      EnableDispatch(0);
      return TestHandler::HandleRequest(request);
    }
  };
  messaging::Registered<SwitchingHandler> node;
  node.EnableDispatch(0);
  DeliverHere(PeerRequest(1).bytes);
  DeliverHere(PeerRequest(2).bytes);
  node.EnableDispatch(1);
  EXPECT_EQ(node.handledCodes, std::vector<uint32_t>{2});
  node.EnableDispatch(1);
  EXPECT_EQ(node.handledCodes, (std::vector<uint32_t>{2, 1}));
  TakeEnqueued();
}

// The acknowledgement does not depend on dispatch: it goes out at once with code 0 and its own
// message type, and the request is neither held nor shown to the handler.
TEST_F(RequestTest, AuthorizationRequestIsAcknowledgedWithoutHandlerWhileDispatchIsOff) {
  TestNode node;
  node.EnableDispatch(0);
  const BuiltMessage request = PeerRequest(8, true);
  DeliverHere(request.bytes);
  EXPECT_TRUE(node.handledCodes.empty());
  const auto enqueued = TakeEnqueued();
  ASSERT_EQ(enqueued.size(), 1u);
  ExpectReply(enqueued[0], request.messageId, 0, MessageType::AuthorizationReply);
}

TEST_F(RequestTest, RefusedReplyIsFreed) {
  TestNode node;
  ScriptableRefuse(SCRIPTABLE_ENQUEUE_MESSAGE, SCRIPTABLE_ALWAYS);
  DeliverHere(PeerRequest(1).bytes);
  DeliverHere(PeerRequest(2, true).bytes);
  EXPECT_EQ(node.handledCodes, std::vector<uint32_t>{1});
  // Refused messages are recorded too, so the two records are the attempts to send the reply and
  // the acknowledgement. Only request 1 reached the handler, as request 2 asks for authorization.
  EXPECT_EQ(TakeEnqueued().size(), 2u);
}

// Messages the node must drop unread: freed, no handler, nothing sent.
struct DroppedCase {
  const char* name;
  // Changes a well-formed request in place. As the rest of the message stays valid, this one
  // change is the only reason to drop it.
  void (*damage)(std::vector<uint8_t>& bytes);
};

class DroppedMessageTest : public NodeTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedMessageTest, IsFreedAndIgnored) {
  TestNode node;
  std::vector<uint8_t> bytes = PeerRequest(3).bytes;
  GetParam().damage(bytes);
  DeliverHere(bytes);
  EXPECT_TRUE(node.handledCodes.empty());
  EXPECT_TRUE(TakeEnqueued().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Inbound, DroppedMessageTest,
    ::testing::Values(DroppedCase{"UnknownType",
                                  [](std::vector<uint8_t>& b) {
                                    messaging::wire::Write16(b.data(), MessageHeader::kOffsetType,
                                                             7);
                                  }},
                      DroppedCase{"ShorterThanHeader",
                                  [](std::vector<uint8_t>& b) {
                                    b.resize(20);
                                    // The length field at offset 0 is set to the new size, so that
                                    // the message agrees with its buffer and is wrong only in
                                    // being shorter than a header.
                                    messaging::wire::Write32(b.data(), 0, 20);
                                  }},
                      DroppedCase{"NameWithoutNul",
                                  [](std::vector<uint8_t>& b) {
                                    const uint16_t offset = messaging::wire::Read16(
                                        b.data(), MessageHeader::kOffsetDestinationOffset);
                                    const uint16_t length = messaging::wire::Read16(
                                        b.data(), MessageHeader::kOffsetDestinationLength);
                                    // The stored length includes the NUL, so offset + length - 1
                                    // is the terminator itself. Once it is overwritten, the name
                                    // no longer ends within its own field.
                                    b[offset + length - 1] = 'x';
                                  }},
                      DroppedCase{"CountPastTheEnd",
                                  [](std::vector<uint8_t>& b) {
                                    // The message is far too short for 4000 parameters, so a
                                    // reader that trusted the count would run off its end.
                                    messaging::wire::Write16(
                                        b.data(), MessageHeader::kOffsetParamCount, 4000);
                                  }}),
    [](const ::testing::TestParamInfo<DroppedCase>& caseInfo) { return caseInfo.param.name; });

}  // namespace
}  // namespace node_test
