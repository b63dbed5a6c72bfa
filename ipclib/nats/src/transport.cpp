#include "transport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "configfile/toml_file.h"
#include "message_signing.h"
#include "platform/parse_number.h"
#include "server_url.h"

namespace wtlipc_nats {
namespace {

constexpr int kReconnectWaitMs = 250;
// Between a connection the client gave up on and the next one opened anew:
// from the first wait, doubled each time, to the longest.
constexpr std::chrono::milliseconds kFirstReopenWait{1000};
constexpr std::chrono::milliseconds kLongestReopenWait{30000};
constexpr int kMaxPingsOut = 2;
constexpr int64_t kFlushTimeoutMs = 2000;
// Random bytes in a queue group of this process's own.
constexpr size_t kQueueGroupBytes = 16;
// Messages a node's subscription holds before the client drops them as a
// slow consumer: far more than any burst of real commands, far less than
// the client's default of 65536 messages and 64 MiB, which a flood fills.
constexpr int kPendingMessages = 4096;
constexpr int kPendingBytes = 16 << 20;
// What a node's fair queue holds, in all and from one sender, and the room
// in it that only signed requests may take: a flood of large messages holds
// tens of MiB at most, never hundreds.
constexpr FairQueue::Bounds kQueueBounds{
    .messages = 4096,
    .bytes = 32 << 20,
    .perSenderMessages = 256,
    .perSenderBytes = 8 << 20,
    .keptMessages = 1024,
    .keptBytes = 8 << 20,
};
// What a message costs beside its data and headers: the client's own record.
constexpr size_t kMessageOverhead = 128;
constexpr std::string_view kRefusedPublish = "Publish to \"";
constexpr std::string_view kRefusedSubscription = "Subscription to \"";

// The subject in "Permissions Violation for Publish to "subject"" (`what`
// kRefusedPublish) or "... for Subscription to "subject" using queue "q"".
std::string RefusedSubject(const char* text, std::string_view what) {
  if (text == nullptr) return {};
  const std::string_view error(text);
  const size_t start = error.find(what);
  if (start == std::string_view::npos) return {};
  const size_t first = start + what.size();
  const size_t end = error.find('"', first);
  if (end == std::string_view::npos) return {};
  return std::string(error.substr(first, end - first));
}

bool ConfigureAuth(natsOptions* options, const AuthSettings& auth, std::string& problem) {
  if (!auth.credentials.empty()) {
    return natsOptions_SetUserCredentialsFromFiles(options, auth.credentials.c_str(), nullptr) ==
           NATS_OK;
  }
  if (!auth.nkeySeed.empty()) {
    return natsOptions_SetNKeyFromSeed(options, auth.nkey.c_str(), auth.nkeySeed.c_str()) ==
           NATS_OK;
  }
  if (!auth.user.empty()) {
    std::string password;
    if (const auto unread = configfile::ReadSecretLine(auth.passwordFile, password)) {
      problem = configfile::Format(auth.passwordFile, *unread);
      return false;
    }
    const bool ok =
        natsOptions_SetUserInfo(options, auth.user.c_str(), password.c_str()) == NATS_OK;
    configfile::Wipe(password);
    return ok;
  }
  return true;
}

bool ConfigureTls(natsOptions* options, const TlsSettings& tls) {
  if (!tls.Enabled()) return true;
  if (natsOptions_SetSecure(options, true) != NATS_OK) return false;
  if (!tls.ca.empty() &&
      natsOptions_LoadCATrustedCertificates(options, tls.ca.c_str()) != NATS_OK) {
    return false;
  }
  if (!tls.cert.empty() &&
      natsOptions_LoadCertificatesChain(options, tls.cert.c_str(), tls.key.c_str()) != NATS_OK) {
    return false;
  }
  return true;
}

// What a failed first connect means to the person running the program.
std::string ConnectCause(natsStatus status) {
  switch (status) {
    case NATS_NO_SERVER:
      return "connection refused or no route to the server";
    case NATS_TIMEOUT:
      return "no answer in time (no route to the server, or it is overloaded)";
    case NATS_SSL_ERROR:
    case NATS_SECURE_CONNECTION_REQUIRED:
    case NATS_SECURE_CONNECTION_WANTED:
      return "TLS failed";
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
      return "authentication failed";
    default:
      return natsStatus_GetText(status);
  }
}

// One line: the servers tried, the cause, and the client's own detail.
std::string ConnectProblemText(natsStatus status, const Settings& settings) {
  std::string text = "messaging server ";
  for (size_t i = 0; i < settings.servers.size(); ++i) {
    text += (i == 0 ? "" : ", ") + settings.servers[i];
  }
  text += " not reached: " + ConnectCause(status);
  // The client's detail names a TLS or authentication problem; for the others
  // it adds only its source position.
  if (status == NATS_NO_SERVER || status == NATS_TIMEOUT) return text;
  natsStatus ignored = NATS_OK;
  const char* detail = nats_GetLastError(&ignored);
  std::string_view shown = detail != nullptr ? detail : "";
  const size_t position = shown.find("): ");
  if (shown.starts_with("(") && position != std::string_view::npos) {
    shown.remove_prefix(position + 3);
  }
  if (!shown.empty()) text += " (" + std::string(shown) + ")";
  return text;
}

std::string ConnectedServer(natsConnection* connection) {
  char url[512] = {};
  if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK) return {};
  return ShownUrl(url);
}

// The connection's own words for why it ended, when it has some.
std::string LastErrorOf(natsConnection* connection) {
  const char* text = nullptr;
  const natsStatus status = natsConnection_GetLastError(connection, &text);
  if (status == NATS_OK) return {};
  std::string cause = ConnectCause(status);
  if (text != nullptr && *text != '\0' && cause != text) cause += std::string(" (") + text + ")";
  return cause;
}

void Note(const std::string& line) { std::fprintf(stderr, "wtlipc32: %s\n", line.c_str()); }

// The configured group, else "nodes." and random digits: never sent on the
// bus, so that no one who may subscribe to a node's subjects can join it.
std::string QueueGroup(const Settings& settings) {
  if (!settings.nodeGroup.empty()) return settings.nodeGroup;
  std::array<uint8_t, kQueueGroupBytes> random{};
  if (!signing::RandomBytes(random.data(), random.size())) return {};
  return "nodes." + signing::Hex(random);
}

// What a received message holds in memory: its data, subjects and headers
// (which a sender may make as large as the data).
size_t MessageBytes(natsMsg* message) {
  size_t bytes = kMessageOverhead + static_cast<size_t>(natsMsg_GetDataLength(message));
  for (const char* text : {natsMsg_GetSubject(message), natsMsg_GetReply(message)}) {
    if (text != nullptr) bytes += std::strlen(text);
  }
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) != NATS_OK) return bytes;
  for (int i = 0; i < count; ++i) {
    bytes += std::strlen(keys[i]);
    const char** values = nullptr;
    int valueCount = 0;
    if (natsMsgHeader_Values(message, keys[i], &values, &valueCount) != NATS_OK) continue;
    for (int j = 0; j < valueCount; ++j) bytes += std::strlen(values[j]);
    std::free(static_cast<void*>(values));
  }
  std::free(static_cast<void*>(keys));
  return bytes;
}

}  // namespace

std::string ShownUrl(std::string_view url) {
  const ServerUrl split = SplitServerUrl(url);
  return std::string(split.scheme) + std::string(split.server);
}

Transport::~Transport() { Close(); }

bool Transport::Configure(natsOptions* options, const Settings& settings, std::string& problem) {
  std::vector<const char*> servers;
  for (const std::string& url : settings.servers) servers.push_back(url.c_str());
  return natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size())) ==
             NATS_OK &&
         natsOptions_SetTimeout(options, settings.connectTimeoutMs) == NATS_OK &&
         natsOptions_SetSendAsap(options, true) == NATS_OK &&
         natsOptions_SetPingInterval(options, settings.pingIntervalMs) == NATS_OK &&
         natsOptions_SetMaxPingsOut(options, kMaxPingsOut) == NATS_OK &&
         natsOptions_SetAllowReconnect(options, true) == NATS_OK &&
         natsOptions_SetMaxReconnect(options, -1) == NATS_OK &&
         natsOptions_SetReconnectWait(options, kReconnectWaitMs) == NATS_OK &&
         ConfigureAuth(options, settings.auth, problem) && ConfigureTls(options, settings.tls);
}

Transport::Outcome Transport::Open(natsConnection*& connection, bool retry) {
  connection = nullptr;
  natsOptions* options = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) return Outcome::Failed;
  // The connected callback is given so that a first connect without a server
  // returns at once and goes on in the background (without it the client
  // would retry before returning).
  std::string problem;
  const bool configured =
      Configure(options, settings_, problem) &&
      (!retry || natsOptions_SetRetryOnFailedConnect(options, true, &Transport::OnConnected,
                                                     this) == NATS_OK) &&
      natsOptions_SetName(options, clientName_.c_str()) == NATS_OK &&
      natsOptions_SetErrorHandler(options, &OnError, this) == NATS_OK &&
      natsOptions_SetDisconnectedCB(options, &Transport::OnDisconnected, this) == NATS_OK &&
      natsOptions_SetReconnectedCB(options, &Transport::OnConnected, this) == NATS_OK &&
      natsOptions_SetClosedCB(options, &Transport::OnClosed, this) == NATS_OK;
  natsStatus status = NATS_ERR;
  if (configured) status = natsConnection_Connect(&connection, options);
  natsOptions_Destroy(options);
  if (status == NATS_OK) return Outcome::Connected;
  if (status == NATS_NOT_YET_CONNECTED && connection != nullptr) return Outcome::Pending;
  connectProblem_ = problem.empty() ? ConnectProblemText(status, settings_) : problem;
  if (connection != nullptr) natsConnection_Destroy(connection);
  connection = nullptr;
  return Outcome::Failed;
}

Transport::Outcome Transport::Connect(const Settings& settings, const std::string& clientName,
                                      TransportEvents* events) {
  Close();
  events_ = events;
  queueGroup_ = QueueGroup(settings);
  if (queueGroup_.empty()) {
    connectProblem_ = "no random source for the nodes' queue group";
    return Outcome::Failed;
  }
  clientName_ = clientName;
  {
    // A late callback of the connection before may still be writing.
    std::lock_guard lock(noteLock_);
    settings_ = settings;
    lost_ = false;
    server_.clear();
    lastCause_.clear();
  }
  natsConnection* connection = nullptr;
  const Outcome outcome = Open(connection, settings.retryConnect);
  if (outcome == Outcome::Failed) return outcome;
  {
    std::unique_lock hold(connectionLock_);
    connection_ = connection;
  }
  // Also when it connected in the background before it was in place.
  if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) NoteBack(connection);
  std::lock_guard lock(reviveLock_);
  closing_ = false;
  reopenWait_ = kFirstReopenWait;
  // Given up on before it was ours: its closing found nobody to tell.
  reopen_ = natsConnection_IsClosed(connection);
  reviver_ = std::thread([this] { Revive(); });
  return outcome;
}

bool Transport::IsConnected() const {
  std::shared_lock hold(connectionLock_);
  return connection_ != nullptr && natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

void Transport::Revive() {
  std::unique_lock lock(reviveLock_);
  while (true) {
    reviveWake_.wait(lock, [this] { return closing_ || reopen_; });
    if (reviveWake_.wait_for(lock, reopenWait_, [this] { return closing_; })) return;
    reopen_ = false;
    reopenWait_ = std::min(reopenWait_ * 2, kLongestReopenWait);
    lock.unlock();
    Reopen();
    lock.lock();
  }
}

// A new connection in place of the closed one, with the nodes and the inbox
// subscribed again; the old one goes once no publish uses it.
void Transport::Reopen() {
  natsConnection* fresh = nullptr;
  // Opened anew, it keeps trying by itself whatever the settings say.
  const Outcome outcome = Open(fresh, true);
  if (outcome == Outcome::Failed) {
    NoteLost(connectProblem_, {});
    std::lock_guard lock(reviveLock_);
    reopen_ = true;
    return;
  }
  natsConnection* old = nullptr;
  std::vector<natsSubscription*> retired;
  {
    std::lock_guard lock(mutex_);
    std::unique_lock hold(connectionLock_);
    old = connection_;
    connection_ = fresh;
    for (auto& [id, subscriptions] : nodeSubscriptions_) {
      retired.insert(retired.end(), subscriptions.begin(), subscriptions.end());
      subscriptions.clear();
      const auto& [closure, subjects] = nodeSubjects_[id];
      SubscribeNodeOn(fresh, closure, subjects, subscriptions);
    }
    if (inbox_ != nullptr) retired.push_back(inbox_);
    inbox_ = nullptr;
    if (!inboxSubjects_.empty()) SubscribeInboxOn(fresh);
  }
  for (natsSubscription* subscription : retired) natsSubscription_Destroy(subscription);
  if (old != nullptr) natsConnection_Destroy(old);
  if (outcome == Outcome::Connected) {
    NoteBack(fresh);
  } else if (natsConnection_Status(fresh) == NATS_CONN_STATUS_CONNECTED) {
    NoteConnected(fresh);  // connected before it was in place
  }
  // Given up on before it was in place: its closing found nobody to tell.
  if (natsConnection_IsClosed(fresh)) {
    std::lock_guard lock(reviveLock_);
    reopen_ = true;
  }
}

void Transport::NoteLost(const std::string& cause, const std::string& next) {
  std::lock_guard lock(noteLock_);
  const std::string server = server_.empty() ? ServersShown() : server_;
  const std::string shown = (cause.empty() ? "the connection ended" : cause) + next;
  if (!lost_) {
    lost_ = true;
    lastCause_ = cause;
    Note("lost the messaging server " + server + ": " + shown);
  } else if (!cause.empty() && cause != lastCause_) {
    lastCause_ = cause;
    Note("still no messaging server " + server + ": " + shown);
  }
}

void Transport::NoteBack(natsConnection* connection) {
  std::lock_guard lock(noteLock_);
  server_ = ConnectedServer(connection);
  if (lost_) Note("connected again to the messaging server " + server_);
  lost_ = false;
  lastCause_.clear();
}

std::string Transport::ServersShown() {
  std::string text;
  for (const std::string& url : settings_.servers)
    text += (text.empty() ? "" : ", ") + ShownUrl(url);
  return text;
}

bool Transport::IsCurrent(natsConnection* connection) const {
  std::shared_lock hold(connectionLock_);
  return connection == connection_;
}

void Transport::NoteConnected(natsConnection* connection) {
  NoteBack(connection);
  std::lock_guard lock(reviveLock_);
  reopenWait_ = kFirstReopenWait;
}

// A connection already replaced has nothing to tell: its callbacks may still
// come after the new one is in place. One that connects before it is in place
// is told of by whoever places it.
void Transport::OnConnected(natsConnection* connection, void* closure) {
  auto* transport = static_cast<Transport*>(closure);
  if (transport->IsCurrent(connection)) transport->NoteConnected(connection);
}

void Transport::OnDisconnected(natsConnection* connection, void* closure) {
  auto* transport = static_cast<Transport*>(closure);
  if (transport->IsCurrent(connection)) transport->NoteLost(LastErrorOf(connection), {});
}

// The client gave up on the connection (or the transport closed it): while
// the transport is open, a new one follows after a wait.
void Transport::OnClosed(natsConnection* connection, void* closure) {
  static_cast<Transport*>(closure)->NoteClosed(connection);
}

void Transport::NoteClosed(natsConnection* connection) {
  {
    std::shared_lock hold(connectionLock_);
    if (connection != connection_) return;  // one already replaced
  }
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(reviveLock_);
    if (closing_ || !reviver_.joinable()) return;
    reopen_ = true;
    wait = reopenWait_;
    reviveWake_.notify_all();
  }
  NoteLost(LastErrorOf(connection), "; connecting anew in " + std::to_string(wait.count()) + " ms");
}

std::string Transport::UniqueId() {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return {};
  std::string id(inbox);
  natsInbox_Destroy(inbox);
  const size_t dot = id.rfind('.');  // "_INBOX.<unique>"
  return dot == std::string::npos ? id : id.substr(dot + 1);
}

bool Transport::SubscribeNode(uint32_t nodeId, const std::vector<std::string>& subjects) {
  std::lock_guard lock(mutex_);
  std::shared_lock hold(connectionLock_);
  if (connection_ == nullptr) return false;
  NodeClosure* closure = &closures_.emplace_back(this, nodeId);
  closure->worker = std::thread([this, closure] { Work(*closure); });
  nodeSubjects_[nodeId] = {closure, subjects};
  if (!SubscribeNodeOn(connection_, closure, subjects, nodeSubscriptions_[nodeId])) return false;
  // Registered means the server knows: a request sent right afterwards from
  // elsewhere must find the node.
  if (natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED) {
    natsConnection_FlushTimeout(connection_, kFlushTimeoutMs);
  }
  return true;
}

bool Transport::SubscribeNodeOn(natsConnection* connection, NodeClosure* closure,
                                const std::vector<std::string>& subjects,
                                std::vector<natsSubscription*>& into) {
  for (const std::string& subject : subjects) {
    natsSubscription* subscription = nullptr;
    if (natsConnection_QueueSubscribe(&subscription, connection, subject.c_str(),
                                      queueGroup_.c_str(), &Transport::OnNodeMessage,
                                      closure) != NATS_OK) {
      return false;
    }
    natsSubscription_SetPendingLimits(subscription, kPendingMessages, kPendingBytes);
    into.push_back(subscription);
  }
  return true;
}

void Transport::UnsubscribeNode(uint32_t nodeId) {
  std::vector<natsSubscription*> subscriptions;
  {
    std::lock_guard lock(mutex_);
    const auto found = nodeSubscriptions_.find(nodeId);
    if (found == nodeSubscriptions_.end()) return;
    subscriptions.swap(found->second);
    nodeSubscriptions_.erase(found);
    nodeSubjects_.erase(nodeId);
  }
  const uint64_t dropped = DroppedBy(subscriptions);
  for (natsSubscription* subscription : subscriptions) {
    natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
  }
  std::vector<NodeClosure*> stopping;
  {
    std::lock_guard lock(mutex_);
    droppedByGone_ += dropped;
    for (NodeClosure& node : closures_) {
      if (node.nodeId == nodeId) stopping.push_back(&node);
    }
  }
  // Outside the lock: the thread may be in a callback that subscribes.
  for (NodeClosure* node : stopping) StopWorker(*node);
}

Transport::NodeClosure::NodeClosure(Transport* owner, uint32_t id)
    : transport(owner), nodeId(id), queue(kQueueBounds) {}

void Transport::Work(NodeClosure& node) {
  while (NatsMessage message = node.queue.Pop()) {
    events_->OnNodeMessage(node.nodeId, std::move(message));
  }
}

void Transport::StopWorker(NodeClosure& node) {
  node.queue.Close();
  std::lock_guard hold(node.stopping);
  if (!node.worker.joinable()) return;
  if (node.worker.get_id() == std::this_thread::get_id()) {
    node.worker.detach();
  } else {
    node.worker.join();
  }
}

bool Transport::SubscribeInbox(const std::string& subjects) {
  std::lock_guard lock(mutex_);
  std::shared_lock hold(connectionLock_);
  if (connection_ == nullptr) return false;
  inboxSubjects_ = subjects;
  return SubscribeInboxOn(connection_);
}

bool Transport::SubscribeInboxOn(natsConnection* connection) {
  if (natsConnection_Subscribe(&inbox_, connection, inboxSubjects_.c_str(),
                               &Transport::OnInboxMessage, this) != NATS_OK) {
    return false;
  }
  // Replies are handled as they come; a flood of them still stays bounded.
  natsSubscription_SetPendingLimits(inbox_, kPendingMessages, kPendingBytes);
  return true;
}

bool Transport::Publish(const std::string& subject, const std::string& reply, const void* data,
                        size_t length, const Headers& headers) {
  std::shared_lock hold(connectionLock_);
  if (connection_ == nullptr || natsConnection_Status(connection_) != NATS_CONN_STATUS_CONNECTED ||
      length > INT32_MAX) {
    return false;
  }
  const int size = static_cast<int>(length);
  if (!headers.empty()) {
    natsMsg* message = nullptr;
    if (natsMsg_Create(&message, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                       static_cast<const char*>(data), size) != NATS_OK) {
      return false;
    }
    natsStatus status = NATS_OK;
    for (const auto& [name, value] : headers) {
      if (status == NATS_OK) status = natsMsgHeader_Set(message, name.c_str(), value.c_str());
    }
    if (status == NATS_OK) status = natsConnection_PublishMsg(connection_, message);
    natsMsg_Destroy(message);
    if (status != NATS_NO_SERVER_SUPPORT) return status == NATS_OK;
  }
  const natsStatus status =
      reply.empty()
          ? natsConnection_Publish(connection_, subject.c_str(), data, size)
          : natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(), data, size);
  return status == NATS_OK;
}

std::optional<std::string> Transport::HeaderOf(natsMsg* message, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// A header of digits only, no more than fit.
std::optional<int64_t> NumberHeader(natsMsg* message, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return platform::ParseNumber<int64_t>(value, 0, kMaxHeaderNumber);
}

}  // namespace

std::optional<SenderDeadline> Transport::DeadlineOf(natsMsg* message) {
  const std::optional<int64_t> at = NumberHeader(message, kDeadlineHeader);
  const std::optional<int64_t> timeout = NumberHeader(message, kTimeoutHeader);
  if (!at || !timeout || *timeout > UINT32_MAX) return std::nullopt;
  return SenderDeadline{*at, static_cast<uint32_t>(*timeout)};
}

void Transport::Close() {
  {
    std::lock_guard lock(reviveLock_);
    closing_ = true;
    reviveWake_.notify_all();
  }
  if (reviver_.joinable()) reviver_.join();
  std::map<uint32_t, std::vector<natsSubscription*>> nodes;
  natsSubscription* inbox = nullptr;
  {
    std::lock_guard lock(mutex_);
    nodes.swap(nodeSubscriptions_);
    nodeSubjects_.clear();
    std::swap(inbox, inbox_);
    inboxSubjects_.clear();
  }
  std::vector<NodeClosure*> stopping;
  {
    std::lock_guard lock(mutex_);
    for (NodeClosure& node : closures_) stopping.push_back(&node);
  }
  for (auto& [id, subscriptions] : nodes) {
    for (natsSubscription* subscription : subscriptions) natsSubscription_Destroy(subscription);
  }
  if (inbox != nullptr) natsSubscription_Destroy(inbox);
  // The nodes' threads may still be replying: they end before the connection.
  for (NodeClosure* node : stopping) StopWorker(*node);
  natsConnection* connection = nullptr;
  {
    std::unique_lock hold(connectionLock_);
    std::swap(connection, connection_);
  }
  if (connection != nullptr) {
    natsConnection_Close(connection);
    natsConnection_Destroy(connection);
  }
}

uint64_t Transport::DroppedBy(const std::vector<natsSubscription*>& subscriptions) {
  uint64_t dropped = 0;
  for (natsSubscription* subscription : subscriptions) {
    int64_t count = 0;
    if (natsSubscription_GetDropped(subscription, &count) == NATS_OK && count > 0) {
      dropped += static_cast<uint64_t>(count);
    }
  }
  return dropped;
}

Transport::QueuedBytes Transport::TakeQueuedBytes() {
  std::lock_guard lock(mutex_);
  QueuedBytes queued;
  for (NodeClosure& node : closures_) {
    const FairQueue::Bytes bytes = node.queue.TakeBytes();
    queued.peak += bytes.peak;
    queued.now += bytes.now;
  }
  return queued;
}

uint64_t Transport::DroppedMessages() {
  std::lock_guard lock(mutex_);
  uint64_t dropped = droppedByGone_;
  for (const auto& [id, subscriptions] : nodeSubscriptions_) dropped += DroppedBy(subscriptions);
  for (const NodeClosure& node : closures_) dropped += node.queue.Dropped();
  return dropped;
}

void Transport::OnNodeMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  // Queued, not handled here: the client's thread is back for the next
  // message at once, and the node takes its requests in turn by sender.
  auto* node = static_cast<NodeClosure*>(closure);
  const FairQueue::Sender sender = node->transport->events_->QueueSenderOf(message);
  node->queue.Push(sender, MessageBytes(message), NatsMessage(message));
}

void Transport::OnInboxMessage(natsConnection*, natsSubscription*, natsMsg* message,
                               void* closure) {
  static_cast<Transport*>(closure)->events_->OnInboxMessage(NatsMessage(message));
}

void Transport::OnError(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
  if (status != NATS_NOT_PERMITTED) return;
  // The client hands this error's own text to its callback thread as that
  // thread's last error. The connection's last error is no use here: the
  // reader thread rewrites it with the next error while we would read it.
  const char* text = nats_GetLastError(nullptr);
  TransportEvents* events = static_cast<Transport*>(closure)->events_;
  if (const std::string subject = RefusedSubject(text, kRefusedPublish); !subject.empty()) {
    events->OnPublishRefused(subject);
  } else if (const std::string refused = RefusedSubject(text, kRefusedSubscription);
             !refused.empty()) {
    events->OnSubscriptionRefused(refused);
  }
}

}  // namespace wtlipc_nats
