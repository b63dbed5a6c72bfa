// The networked messaging library as a whole: configuration, the nodes of
// this process, routing of requests and replies over NATS, fast failures
// and ticks. One instance per process, behind the exported entries.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "message_blocks.h"
#include "message_signing.h"
#include "messaging/ipc_abi.h"
#include "messaging/message_format.h"
#include "node_registry.h"
#include "request_tables.h"
#include "subjects.h"
#include "system_identity.h"
#include "ticker.h"
#include "transport.h"

namespace wtlipc_nats {

class Library final : public TransportEvents {
 public:
  // Never destroyed: client threads may still call in while the process
  // exits.
  static Library& Instance();

  int32_t Start();
  void Stop();
  uint32_t CreateNode(const char* name, void* context, NodeCallbackFn callback);
  int32_t DeleteNode(const char* name);
  int32_t Enqueue(void* message);
  uint32_t GlobalTimeout(const char* destination, uint32_t timeout);
  bool IsStarted() const;

  uint32_t LocalSystemName(char* buffer, uint32_t size);
  // Why the last start failed (servers and cause); empty once started.
  uint32_t StartProblem(char* buffer, uint32_t size);
  bool IsLocalAddress(const char* type, const char* address);
  uint32_t UniqueSystemId();
  const uint8_t* HardwareAddress();
  // Malformed messages, and those the client dropped for a node's full buffer.
  uint32_t Dropped();
  // Whether the sender of this received request (by the id it reached its
  // node with) has stopped waiting for the reply, allowing for clock skew.
  bool RequestExpired(uint32_t messageId);
  // Who signed this received request (SignerStatus); the name, when there is
  // one and it fits, in `buffer`. `claim`: its nonce is taken first, unless
  // it was already, so a node that asks this way finds copies replayed
  // without calling ClaimRequest; a node that neither asks nor claims takes
  // no nonce, and copies of its requests look like the first.
  uint32_t RequestSigner(uint32_t messageId, char* buffer, uint32_t size, bool claim);
  // Takes the nonce of this received request, once (SignerStatus).
  uint32_t ClaimRequest(uint32_t messageId);

  void OnNodeMessage(uint32_t nodeId, NatsMessage message) override;
  void OnInboxMessage(NatsMessage message) override;
  void OnPublishRefused(const std::string& subject) override;
  void OnSubscriptionRefused(const std::string& subject) override;
  FairQueue::Sender QueueSenderOf(natsMsg* message) override;

 private:
  enum class State { Idle, Running, Failed };

  bool LoadConfiguration();
  std::vector<std::string> NodeSubjects(const std::string& name) const;
  void SendRequest(void* message, const messaging::MessageHeader& header,
                   std::optional<uint32_t> timeout);
  void SendReply(void* message, const messaging::MessageHeader& header);
  void FailLater(const SentRequest& request, uint32_t code);
  // Hands the message to the node, or frees it.
  void Deliver(uint32_t nodeId, MessageBlock message);
  void Tick(uint32_t elapsedMs);
  void TrimAfterFlood();
  // How long a route or sent request is kept: the longest time-out plus a
  // margin, and for a request with a deadline at least until then.
  void NoteSenderTimeout(uint32_t timeoutMs);
  std::optional<uint32_t> TakeSenderTimeout();
  Clock::time_point RetentionEnd(const std::optional<SenderDeadline>& deadline = {}) const;
  // Counts a message from the network that is not passed on; it goes.
  void Drop(NatsMessage message);
  // The names the known systems file may give the system a request goes to.
  std::vector<std::string> AddressedSystem(const Destination& destination) const;

  mutable std::mutex mutex_;  // the start and stop of the whole
  State state_ = State::Idle;
  Settings settings_;
  std::string startProblem_;
  std::optional<SystemIdentity> identity_;
  std::optional<SubjectScheme> subjects_;
  std::string inboxRoot_;
  NodeRegistry nodes_;
  SentRequests sent_;
  ReplyRoutes routes_;
  Transport transport_;
  Ticker ticker_;
  std::atomic<uint32_t> dropped_{0};
  // The tables' largest size since the heap was last trimmed; the tick's own.
  size_t tablePeak_ = 0;
  size_t queuedPeak_ = 0;  // bytes in the nodes' queues
  std::atomic<uint32_t> longestTimeout_{15000};
  std::atomic<uint32_t> clockSkewMs_{1000};
  // The time-out GetGlobalTimeout last gave each thread: a sender asks for it
  // right before it enqueues its request, which then carries its deadline.
  std::mutex senderTimeoutsLock_;
  std::map<std::thread::id, uint32_t> senderTimeouts_;
  std::optional<std::array<uint8_t, 8>> hardwareAddress_;
  // Set with the configuration, before the connection: this process's key,
  // the keys it names requests by, and the systems whose replies it checks.
  std::unique_ptr<MessageSigner> signer_;
  std::unique_ptr<RequestVerifier> requestVerifier_;
  std::unique_ptr<ReplyVerifier> replyVerifier_;
};

}  // namespace wtlipc_nats
