/*
 * Builds the messages a peer would send, delivers them to the test node, and reads back what the
 * node enqueued or posted. Requests and replies are built by the real command classes and copied
 * into byte vectors, so tests never hold a library message block. The fixture counts outstanding
 * blocks at the start and compares again at the end, once the library is idle.
 */
#include "node_test_support.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "messaging/ipc_binding.h"

namespace node_test {

namespace {

// Takes ownership of the message: the bytes are copied out, then the block is freed. The length
// comes from the 32-bit value at offset 0 of the message itself. A null message fails the test and
// gives an empty vector.
std::vector<uint8_t> TakeBytes(void* message) {
  EXPECT_NE(message, nullptr);
  if (!message) return {};
  const auto* begin = static_cast<const uint8_t*>(message);
  std::vector<uint8_t> bytes(begin, begin + messaging::wire::Read32(message, 0));
  messaging::IpcFreeMessage(message);
  return bytes;
}

}  // namespace

BuiltMessage PeerRequest(uint32_t code, bool authorization) {
  messaging::SendAuthorizationCommand authorizationCommand(code);
  messaging::Command plainCommand(code);
  messaging::Command& command =
      authorization ? static_cast<messaging::Command&>(authorizationCommand) : plainCommand;
  command.SetSource(kPeerName);
  command.SetDestination(kNodeName);
  BuiltMessage built;
  built.bytes = TakeBytes(command.BuildRequest());
  built.messageId = command.MessageId();
  return built;
}

// The reply is built from a command that has parsed the request, which ties it to that request.
std::vector<uint8_t> PeerReply(const std::vector<uint8_t>& request, uint32_t returnCode) {
  messaging::Command peer(0);
  EXPECT_TRUE(peer.ParseRequest(request.data()));
  peer.SetSource(kPeerName);
  peer.SetReturnCode(returnCode);
  return TakeBytes(peer.BuildReply());
}

void DeliverHere(const std::vector<uint8_t>& bytes, uint32_t value) {
  // A fatal assertion leaves only this helper, so the calling test goes on after a failed
  // delivery.
  ASSERT_EQ(ScriptableDeliverMessage(kNodeName, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                     value, SCRIPTABLE_ON_CALLER),
            1u);
}

std::vector<scriptable::Record> TakeEnqueued() {
  std::vector<scriptable::Record> enqueued;
  for (auto& record : scriptable::TakeRecords()) {
    if (record.kind != SCRIPTABLE_RECORD_TIMEOUT) enqueued.push_back(std::move(record));
  }
  return enqueued;
}

// Joining at once lets body use the caller's locals by reference.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

std::vector<uint32_t> DrainQueue() {
  constexpr uint32_t kMarker = 0x7FFF;
  // Retrieval waits on an empty queue, so the marker is what ends the loop once earlier messages
  // are read.
  platform::PostThreadMessageTo(platform::CurrentThreadId(), kMarker, 0, 0);
  std::vector<uint32_t> ids;
  platform::ThreadMessage message;
  for (;;) {
    const int result = platform::GetThreadMessage(message);
    if (result < 0) break;
    if (result == 0) {
      ids.push_back(0);
      continue;
    }
    if (message.id == kMarker) break;
    ids.push_back(message.id);
  }
  return ids;
}

bool WaitUntil(const std::function<bool()>& predicate) {
  // With a pause of at least 1 ms per try, this gives up after 20 seconds or more, and looks once
  // more after the last pause.
  for (int i = 0; i < 20000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return predicate();
}

void NodeTest::SetUp() {
  // Bound before a test replaces any of the binding's entries.
  ASSERT_EQ(messaging::LoadIpcLibrary(), 1);
  ScriptableReset();
  // Counted after the reset, so blocks that were already outstanding are not charged to this test.
  outstandingAtStart_ = ScriptableOutstandingMessages();
}

void NodeTest::TearDown() {
  // The library's own thread may still hold blocks, so the counts below mean something only once
  // it is idle.
  EXPECT_EQ(ScriptableWaitIdle(10000), 1u);
  EXPECT_EQ(ScriptableOutstandingMessages(), outstandingAtStart_) << "message blocks leaked";
  EXPECT_EQ(ScriptableForeignFrees(), 0u) << "a message block was freed twice";
}

}  // namespace node_test
