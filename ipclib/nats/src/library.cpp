#include "library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host.h"
#include "message_blocks.h"
#include "messaging/network_address.h"
#include "platform/parse_number.h"

namespace wtlipc_nats {
namespace {

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using messaging::MessageHeader;
using messaging::MessageType;

// Replies may come a little after the longest time-out a sender waits.
constexpr std::chrono::milliseconds kRetentionMargin{5000};

// A request that had an untrusted reply and no real one ends this long
// before its sender's time-out: two ticks, so that the node's own count of
// the time-out, in ticks, never ends it first as a plain time-out.
constexpr std::chrono::milliseconds kUntrustedReplyLead = 2 * kTickPeriod;

// Sending threads whose time-out is held at once, at most.
constexpr size_t kMaxSenderThreads = 4096;

// The longest a sender's own deadline keeps a request's way back.
constexpr int64_t kLongestKeptWaitMs = 3600 * 1000;

// Tables this large at their peak mean a flood; smaller ones are not worth a
// trim of the heap.
constexpr size_t kTrimAfterEntries = 1024;
// The same for the bytes the nodes' queues held at their peak.
constexpr size_t kTrimAfterQueuedBytes = 16 << 20;

// Requests up to this size that name a known key have their signature
// checked as they arrive (about 0.1 ms each), on the client's delivery
// thread; larger ones go to the open lane and are checked in their turn, so
// that large signed requests cannot make that thread fall behind.
constexpr size_t kCheckedOnArrivalBytes = 64 << 10;

bool IsRequestType(uint16_t type) {
  return type == static_cast<uint16_t>(MessageType::Request) ||
         type == static_cast<uint16_t>(MessageType::AuthorizationRequest);
}

bool IsReplyType(uint16_t type) {
  return type == static_cast<uint16_t>(MessageType::Reply) ||
         type == static_cast<uint16_t>(MessageType::AuthorizationReply);
}

// The node part of a name: what follows the last "::", or the whole name.
std::string NodePart(const char* name) { return std::string(messaging::SplitNodeName(name).node); }

// The key in this process's reply subject "<inbox>.<key>".
std::optional<uint64_t> InboxKey(const char* subject, const std::string& inboxRoot) {
  const std::string_view text(subject != nullptr ? subject : "");
  if (text.size() <= inboxRoot.size() + 1 || text.compare(0, inboxRoot.size(), inboxRoot) != 0) {
    return std::nullopt;
  }
  return platform::ParseNumber<uint64_t>(text.substr(inboxRoot.size() + 1));
}

// Every header the message carries, each value on its own.
Headers HeadersOf(natsMsg* message) {
  Headers headers;
  const char** names = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &names, &count) != NATS_OK) return headers;
  for (int i = 0; i < count; ++i) {
    const char** values = nullptr;
    int valueCount = 0;
    if (natsMsgHeader_Values(message, names[i], &values, &valueCount) != NATS_OK) continue;
    for (int j = 0; j < valueCount; ++j) headers.emplace_back(names[i], values[j]);
    std::free(static_cast<void*>(values));
  }
  std::free(static_cast<void*>(names));
  return headers;
}

// Whether `reply` answers `request`: from the node it was sent to, to the node
// that sent it, with its message id and the reply type of its request type.
bool Answers(const void* reply, const SentRequest& request) {
  const MessageHeader header = MessageHeader::Read(reply);
  const uint16_t expectedType =
      request.type == static_cast<uint16_t>(MessageType::AuthorizationRequest)
          ? static_cast<uint16_t>(MessageType::AuthorizationReply)
          : static_cast<uint16_t>(MessageType::Reply);
  return header.messageId == request.messageId && header.type == expectedType &&
         NodePart(NameAt(reply, header.sourceOffset)) == NodePart(request.destination.c_str()) &&
         request.source == NameAt(reply, header.destinationOffset);
}

// A received message's headers, as the checks of signatures read them.
HeaderLookup HeadersIn(natsMsg* message) {
  return [message](const char* name) { return Transport::HeaderOf(message, name); };
}

// What a received request's signature covers besides the message; the
// header texts the fields view live as long as this.
class ReceivedFields {
 public:
  ReceivedFields(natsMsg* message, const char* reply)
      : deadline_(Transport::HeaderOf(message, kDeadlineHeader).value_or("")),
        timeout_(Transport::HeaderOf(message, kTimeoutHeader).value_or("")),
        fields_{natsMsg_GetSubject(message), reply, deadline_, timeout_} {}
  ReceivedFields(const ReceivedFields&) = delete;
  ReceivedFields& operator=(const ReceivedFields&) = delete;
  const RequestFields& Get() const { return fields_; }

 private:
  const std::string deadline_;
  const std::string timeout_;
  const RequestFields fields_;
};

}  // namespace

Library& Library::Instance() {
  static Library* const instance = new Library;
  return *instance;
}

bool Library::LoadConfiguration() {
  LoadedSettings loaded = LoadSettings(SourceFromEnvironment());
  for (const std::string& error : loaded.errors)
    std::fprintf(stderr, "wtlipc32: %s\n", error.c_str());
  if (!loaded.Ok()) {
    startProblem_ = "the messaging configuration is not valid";
    if (!loaded.errors.empty()) startProblem_ += ": " + loaded.errors.front();
    return false;
  }
  settings_ = std::move(loaded.settings);
  identity_ = SystemIdentity::FromSettings(settings_);
  subjects_.emplace(settings_.subjectPrefix, identity_->Name(), settings_.inboxPrefix);
  clockSkewMs_.store(settings_.clockSkewMs);
  const SigningSettings& signing = settings_.signing;
  signer_ = signing.key ? std::make_unique<MessageSigner>(signing.key) : nullptr;
  requestVerifier_ = std::make_unique<RequestVerifier>(
      signing.authorizedKeys, VerifierSettings{signing.maxAgeMs, settings_.clockSkewMs,
                                               signing.noncesPerKey, WallClockMs()});
  replyVerifier_ = signing.knownSystemsFile.empty()
                       ? nullptr
                       : std::make_unique<ReplyVerifier>(signing.knownSystems);
  for (const auto& [destination, ms] : settings_.timeouts) {
    if (ms > longestTimeout_.load()) longestTimeout_.store(ms);
  }
  return true;
}

int32_t Library::Start() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Running) return 1;
  state_ = State::Failed;
  if (!LoadConfiguration()) return 0;
  host::KeepFreedHeap();
  const std::string clientName =
      "wtlipc32 " + identity_->Name() + " " + std::to_string(host::ProcessId());
  if (transport_.Connect(settings_, clientName, this) == Transport::Outcome::Failed) {
    startProblem_ = transport_.ConnectProblem();
    return 0;
  }
  inboxRoot_ = subjects_->InboxRoot(Transport::UniqueId());
  if (!transport_.SubscribeInbox(inboxRoot_ + ".*")) {
    transport_.Close();
    return 0;
  }
  ticker_.Start([this](uint32_t elapsed) { Tick(elapsed); });
  state_ = State::Running;
  startProblem_.clear();
  return 1;
}

void Library::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Running) return;
    state_ = State::Idle;
  }
  // Outside the lock: a tick still running may be sending, which asks
  // whether the library runs.
  ticker_.Stop();
  transport_.Close();
}

bool Library::IsStarted() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Running;
}

std::vector<std::string> Library::NodeSubjects(const std::string& name) const {
  std::vector<std::string> subjects{subjects_->SystemSubject(name)};
  for (const NetworkAddress& address : identity_->Addresses()) {
    subjects.push_back(subjects_->AddressSubject(address, name));
  }
  return subjects;
}

uint32_t Library::CreateNode(const char* name, void* context, NodeCallbackFn callback) {
  if (name == nullptr || *name == '\0' || callback == nullptr) return 0;
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    idle = state_ == State::Idle;
  }
  if (idle) Start();  // nodes need a connection: start now if the program did not
  if (!IsStarted()) return 0;
  const uint32_t id = nodes_.Add(name, context, callback);
  if (id == 0) return 0;
  if (!transport_.SubscribeNode(id, NodeSubjects(name))) {
    transport_.UnsubscribeNode(id);
    if (nodes_.Detach(name)) nodes_.WaitAndForget(id);
    return 0;
  }
  return id;
}

int32_t Library::DeleteNode(const char* name) {
  if (name == nullptr) return 0;
  const std::optional<uint32_t> id = nodes_.Detach(name);
  if (!id) return 0;
  transport_.UnsubscribeNode(*id);
  nodes_.WaitAndForget(*id);
  return 1;
}

int32_t Library::Enqueue(void* message) {
  // Asked for right before this message was built, or not at all: never
  // left for the thread's next message.
  const std::optional<uint32_t> timeout = TakeSenderTimeout();
  if (!IsStarted()) return 0;
  const std::optional<MessageHeader> header = messaging::CheckedHeader(message);
  if (!header) return 0;
  if (IsRequestType(header->type)) {
    SendRequest(message, *header, timeout);
  } else if (IsReplyType(header->type)) {
    SendReply(message, *header);
  }
  FreeBlock(message);  // accepted: ours from now on
  return 1;
}

void Library::SendRequest(void* message, const MessageHeader& header,
                          std::optional<uint32_t> timeout) {
  SentRequest request;
  request.source = NameAt(message, header.sourceOffset);
  request.destination = NameAt(message, header.destinationOffset);
  request.messageId = header.messageId;
  request.type = header.type;
  request.nodeId = nodes_.IdOf(NodePart(request.source.c_str())).value_or(0);
  request.expires = RetentionEnd();
  if (timeout) request.waitEnds = Clock::now() + std::chrono::milliseconds(*timeout);
  const std::optional<Destination> destination = ParseDestination(request.destination);
  if (!destination) {
    FailLater(request, WTLIPC_RC_BAD_DESTINATION);
    return;
  }
  request.subject = subjects_->SubjectFor(*destination);
  request.system = AddressedSystem(*destination);
  if (!transport_.IsConnected()) {
    FailLater(request, WTLIPC_RC_NOT_CONNECTED);
    return;
  }
  const uint64_t key = sent_.Add(request);
  const std::string reply = inboxRoot_ + "." + std::to_string(key);
  const std::string_view bytes(static_cast<const char*>(message), header.totalSize);
  Headers headers;
  const int64_t now = WallClockMs();
  if (timeout) {
    headers.emplace_back(kDeadlineHeader, std::to_string(now + *timeout));
    headers.emplace_back(kTimeoutHeader, std::to_string(*timeout));
  }
  if (signer_) {
    // Views of the headers themselves, which outlive the signing.
    const std::string_view deadlineText = timeout ? headers[0].second : std::string_view();
    const std::string_view timeoutText = timeout ? headers[1].second : std::string_view();
    const RequestFields fields{request.subject, reply, deadlineText, timeoutText};
    std::string nonce;
    Headers signature = signer_->SignRequest(fields, now, bytes, nonce);
    if (signature.empty()) {
      if (sent_.Take(key)) FailLater(request, WTLIPC_RC_NOT_CONNECTED);
      return;
    }
    headers.insert(headers.end(), signature.begin(), signature.end());
  }
  // A reply counts only when it answers this very request.
  if (replyVerifier_ &&
      !sent_.SetDigest(key, RequestDigest(request.subject, reply, headers, bytes))) {
    return;
  }
  if (!transport_.Publish(request.subject, reply, message, header.totalSize, headers)) {
    if (sent_.Take(key)) FailLater(request, WTLIPC_RC_NOT_CONNECTED);
  }
}

std::vector<std::string> Library::AddressedSystem(const Destination& destination) const {
  if (!destination.qualified || IsLoopback(destination.at)) return {identity_->Name()};
  return {destination.at.type + "::" + destination.at.address};
}

void Library::SendReply(void* message, const MessageHeader& header) {
  // A reply nobody waits for any more (or never asked for) goes nowhere, and
  // so does one that names another requester than the request's.
  const std::optional<ReplyRoute> route =
      routes_.Take(header.messageId, NameAt(message, header.destinationOffset));
  if (!route) return;
  // A copy of a request taken already: its reply subject is signed, so only
  // the request's sender waits there, for the original's answer, which a
  // refusal of the copy sent first would pass for.
  if (route->signer.status == WTLIPC_SIGNER_REPLAYED) return;
  messaging::wire::Write32(message, MessageHeader::kOffsetMessageId, route->messageId);
  Headers headers;
  if (signer_) {
    headers = signer_->SignReply(route->subject, route->request,
                                 {static_cast<const char*>(message), header.totalSize});
  }
  transport_.Publish(route->subject, {}, message, header.totalSize, headers);
}

void Library::FailLater(const SentRequest& request, uint32_t code) {
  void* reply = FailureReply(request.source.c_str(), request.destination.c_str(), request.messageId,
                             request.type, code);
  if (reply == nullptr) return;
  const uint32_t nodeId = request.nodeId;
  // Held raw by the job (jobs are copied), owned again when it runs.
  if (!ticker_.Post([this, nodeId, reply] { Deliver(nodeId, MessageBlock(reply)); })) {
    FreeBlock(reply);
  }
}

void Library::Deliver(uint32_t nodeId, MessageBlock message) {
  // The node's callback owns the message once it has it.
  if (nodeId != 0 && nodes_.Call(nodeId, message.get(), 0)) static_cast<void>(message.release());
}

void Library::Drop(NatsMessage /*message*/) { dropped_.fetch_add(1); }

FairQueue::Sender Library::QueueSenderOf(natsMsg* message) {
  const char* reply = natsMsg_GetReply(message);
  FairQueue::Sender sender{FairQueue::Lane::Open, FairQueue::SenderOf(reply)};
  const auto length = static_cast<size_t>(natsMsg_GetDataLength(message));
  if (!requestVerifier_ || reply == nullptr || length > kCheckedOnArrivalBytes) return sender;
  if (!Transport::HeaderOf(message, kSignatureHeader))
    return sender;  // unsigned: no more to look at
  const ReceivedFields fields(message, reply);
  std::optional<std::string> name = requestVerifier_->SignerName(
      fields.Get(), HeadersIn(message), {natsMsg_GetData(message), length}, WallClockMs());
  if (name) sender = {FairQueue::Lane::Signed, std::move(*name)};
  return sender;
}

void Library::OnNodeMessage(uint32_t nodeId, NatsMessage owned) {
  natsMsg* const message = owned.get();
  MessageBlock copy(CheckedCopy(natsMsg_GetData(message),
                                static_cast<size_t>(natsMsg_GetDataLength(message)),
                                MessageType::Request, MessageType::AuthorizationRequest));
  if (!copy) return Drop(std::move(owned));
  const char* reply = natsMsg_GetReply(message);
  // Nobody could ever hear the outcome: not carried to the node.
  if (reply == nullptr || *reply == '\0') return Drop(std::move(owned));
  const Headers headers = HeadersOf(message);
  // Not ours: a line break in a value could make it read as other headers.
  if (HasControlBytes(headers)) return Drop(std::move(owned));
  const MessageHeader header = MessageHeader::Read(copy.get());
  const std::string_view bytes(static_cast<const char*>(copy.get()), header.totalSize);
  const std::optional<SenderDeadline> deadline = Transport::DeadlineOf(message);
  const ReceivedFields fields(message, reply);
  // Without signing settings read yet, every request counts as unsigned. Its
  // nonce is taken later, when the node claims it or asks who signed it.
  SignerCheck signer = requestVerifier_ ? requestVerifier_->Verify(fields.Get(), HeadersIn(message),
                                                                   bytes, WallClockMs())
                                        : SignerCheck{};
  // The reply is bound to this request as it came, checked or not: only the
  // sender's own check of the reply counts, against the request it sent.
  const signing::Digest digest =
      signer_ ? RequestDigest(natsMsg_GetSubject(message), reply, headers, bytes)
              : signing::Digest{};
  const uint32_t localId =
      routes_.Add({NameAt(copy.get(), header.sourceOffset), header.messageId, reply,
                   RetentionEnd(deadline), deadline, std::move(signer), digest});
  messaging::wire::Write32(copy.get(), MessageHeader::kOffsetMessageId, localId);
  owned.reset();
  Deliver(nodeId, std::move(copy));
}

void Library::OnInboxMessage(NatsMessage owned) {
  natsMsg* const message = owned.get();
  const std::optional<uint64_t> key = InboxKey(natsMsg_GetSubject(message), inboxRoot_);
  if (!key) return Drop(std::move(owned));
  if (natsMsg_IsNoResponders(message)) {
    owned.reset();
    if (const std::optional<SentRequest> request = sent_.Take(*key)) {
      FailLater(*request, WTLIPC_RC_NO_RESPONDER);
    }
    return;
  }
  MessageBlock copy(CheckedCopy(natsMsg_GetData(message),
                                static_cast<size_t>(natsMsg_GetDataLength(message)),
                                MessageType::Reply, MessageType::AuthorizationReply));
  if (!copy) return Drop(std::move(owned));
  const std::optional<SentRequest> waiting = sent_.Find(*key);
  // Late, or not the reply of the request sent under that key (another
  // node's, another id): dropped and counted, never delivered.
  if (!waiting || !Answers(copy.get(), *waiting)) return Drop(std::move(owned));
  if (replyVerifier_) {
    const bool trusted = replyVerifier_->Check(
        waiting->system, natsMsg_GetSubject(message), waiting->digest, HeadersIn(message),
        {static_cast<const char*>(copy.get()), MessageHeader::Read(copy.get()).totalSize});
    if (!trusted) {
      // Not the addressed system's answer to this request: never reported.
      // The request waits on for the real one; without it, it ends with the
      // reason when its sender stops waiting.
      sent_.MarkUntrusted(*key);
      return Drop(std::move(owned));
    }
  }
  const std::optional<SentRequest> request = sent_.Take(*key);
  if (!request) return Drop(std::move(owned));
  owned.reset();
  Deliver(request->nodeId, std::move(copy));
}

void Library::OnPublishRefused(const std::string& subject) {
  for (const SentRequest& request : sent_.TakeSentTo(subject))
    FailLater(request, WTLIPC_RC_NOT_PERMITTED);
}

// Written at once, as an error: nothing else tells that requests to the node
// there never arrive, the connection itself stays up.
void Library::OnSubscriptionRefused(const std::string& subject) {
  const std::optional<std::string> destination = subjects_->DestinationOf(subject);
  // Asks only what was set before the connection's threads began.
  const bool inbox = subject.starts_with(subjects_->InboxRoot(""));
  const std::string what = destination ? "the node " + *destination
                           : inbox     ? std::string("this process's replies")
                                       : std::string("that subject");
  std::fprintf(stderr,
               "%swtlipc32: error: the messaging server refused the subscription to \"%s\": "
               "its permissions for this client leave it out, and nothing sent to %s reaches "
               "this process\n",
               host::ErrorLinePrefix(), subject.c_str(), what.c_str());
}

bool Library::RequestExpired(uint32_t messageId) {
  const std::optional<ReplyRoute> route = routes_.Find(messageId);
  // Its way back is kept at least as long as its sender waits: gone, the
  // sender has given up (or the request never came through here).
  if (!route) return true;
  if (!route->deadline) return false;
  // Clocks may differ, but never by half the sender's whole wait: a short
  // time-out must not make every command expire at once.
  const int64_t allowance = std::min<int64_t>(clockSkewMs_.load(), route->deadline->timeoutMs / 2);
  return WallClockMs() + allowance >= route->deadline->atMs;
}

uint32_t Library::RequestSigner(uint32_t messageId, char* buffer, uint32_t size, bool claim) {
  if (claim) ClaimRequest(messageId);
  const std::optional<ReplyRoute> route = routes_.Find(messageId);
  if (!route) return static_cast<uint32_t>(WTLIPC_SIGNER_UNKNOWN);
  const std::string& name = route->signer.name;
  if (buffer != nullptr && name.size() < size) std::memcpy(buffer, name.c_str(), name.size() + 1);
  return static_cast<uint32_t>(route->signer.status);
}

uint32_t Library::ClaimRequest(uint32_t messageId) {
  SignerStatus status = WTLIPC_SIGNER_UNKNOWN;
  routes_.UpdateSigner(messageId, [&](SignerCheck& signer) {
    status = requestVerifier_ ? requestVerifier_->Claim(signer, WallClockMs()) : signer.status;
  });
  return static_cast<uint32_t>(status);
}

uint32_t Library::Dropped() {
  return static_cast<uint32_t>(dropped_.load() + transport_.DroppedMessages());
}

void Library::Tick(uint32_t elapsedMs) {
  const Clock::time_point now = Clock::now();
  // Before the nodes count their time-outs down, which they do in ticks that
  // may have begun before the request went out.
  for (const SentRequest& request : sent_.TakeUntrustedDue(now + kUntrustedReplyLead)) {
    MessageBlock reply(FailureReply(request.source.c_str(), request.destination.c_str(),
                                    request.messageId, request.type, WTLIPC_RC_UNTRUSTED_REPLY));
    if (reply) Deliver(request.nodeId, std::move(reply));
  }
  sent_.Expire(now);
  routes_.Expire(now);
  TrimAfterFlood();
  for (const uint32_t id : nodes_.Ids()) nodes_.Call(id, nullptr, elapsedMs);
}

// After a flood the tables shrink as their entries expire and the queues
// empty, but the heap keeps the freed memory: once either is back to a
// quarter of its peak, it goes back to the system.
void Library::TrimAfterFlood() {
  const size_t size = sent_.Size() + routes_.Size();
  tablePeak_ = std::max(tablePeak_, size);
  const Transport::QueuedBytes queued = transport_.TakeQueuedBytes();
  queuedPeak_ = std::max(queuedPeak_, queued.peak);
  const bool tables = tablePeak_ >= kTrimAfterEntries && size <= tablePeak_ / 4;
  const bool queues = queuedPeak_ >= kTrimAfterQueuedBytes && queued.now <= queuedPeak_ / 4;
  if (!tables && !queues) return;
  host::ReturnFreedHeap();
  tablePeak_ = size;
  queuedPeak_ = queued.now;
}

Clock::time_point Library::RetentionEnd(const std::optional<SenderDeadline>& deadline) const {
  Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(longestTimeout_.load()) + kRetentionMargin;
  if (deadline) {
    // As long as its sender says it waits, within reason.
    const int64_t waits =
        std::clamp<int64_t>(deadline->atMs - WallClockMs(), 0, kLongestKeptWaitMs);
    end = std::max(end, Clock::now() + std::chrono::milliseconds(waits) + kRetentionMargin);
  }
  return end;
}

uint32_t Library::GlobalTimeout(const char* destination, uint32_t timeout) {
  uint32_t result = timeout;
  if (destination != nullptr) {
    std::lock_guard lock(mutex_);
    const auto found = settings_.timeouts.find(DestinationKey(destination));
    if (found != settings_.timeouts.end()) result = found->second;
  }
  uint32_t longest = longestTimeout_.load();
  while (result > longest && !longestTimeout_.compare_exchange_weak(longest, result)) {
  }
  NoteSenderTimeout(result);
  return result;
}

// Kept by thread in a table rather than in thread-local storage, which the
// leak checker cannot walk in a library loaded at run time.
void Library::NoteSenderTimeout(uint32_t timeoutMs) {
  std::lock_guard lock(senderTimeoutsLock_);
  // Threads that ended leave theirs behind; a bound keeps that small.
  if (senderTimeouts_.size() >= kMaxSenderThreads) senderTimeouts_.clear();
  senderTimeouts_[std::this_thread::get_id()] = timeoutMs;
}

std::optional<uint32_t> Library::TakeSenderTimeout() {
  std::lock_guard lock(senderTimeoutsLock_);
  const auto found = senderTimeouts_.find(std::this_thread::get_id());
  if (found == senderTimeouts_.end()) return std::nullopt;
  const uint32_t timeoutMs = found->second;
  senderTimeouts_.erase(found);
  return timeoutMs;
}

uint32_t Library::LocalSystemName(char* buffer, uint32_t size) {
  std::lock_guard lock(mutex_);
  if (!identity_) return 0;
  const std::string& name = identity_->Name();
  if (buffer != nullptr && name.size() < size) std::memcpy(buffer, name.c_str(), name.size() + 1);
  return static_cast<uint32_t>(name.size());
}

uint32_t Library::StartProblem(char* buffer, uint32_t size) {
  std::lock_guard lock(mutex_);
  if (buffer != nullptr && startProblem_.size() < size) {
    std::memcpy(buffer, startProblem_.c_str(), startProblem_.size() + 1);
  }
  return static_cast<uint32_t>(startProblem_.size());
}

bool Library::IsLocalAddress(const char* type, const char* address) {
  if (type == nullptr || address == nullptr) return false;
  std::lock_guard lock(mutex_);
  return identity_ && identity_->AnswersTo(NormalizedAddress(type, address));
}

// A stable number for this system: the FNV-1a hash of its name.
uint32_t Library::UniqueSystemId() {
  std::lock_guard lock(mutex_);
  const std::string name = identity_ ? identity_->Name() : host::HostName();
  uint32_t hash = 2166136261u;
  for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

const uint8_t* Library::HardwareAddress() {
  std::lock_guard lock(mutex_);
  if (!hardwareAddress_) hardwareAddress_ = host::HardwareAddress();  // read once, when asked
  return hardwareAddress_->data();
}

}  // namespace wtlipc_nats
