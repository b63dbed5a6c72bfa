// The connection to the NATS servers: connecting with the configured
// servers, credentials and TLS, the node and inbox subscriptions, and
// publishing. Messages and refusals come back through TransportEvents on
// the client's own threads. Each loss of the server and each return is
// written to standard error; a connection the client gives up on (it does
// after the same login was refused twice) is opened anew in the background
// with its subscriptions, for as long as the transport is open.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "fair_queue.h"
#include "message_signing.h"
#include "request_tables.h"
#include "talven_headers.h"

namespace wtlipc_nats {

// A server's URL as written to the log: without the user and password in it.
std::string ShownUrl(std::string_view url);

class TransportEvents {
 public:
  virtual ~TransportEvents() = default;
  virtual void OnNodeMessage(uint32_t nodeId, NatsMessage message) = 0;
  virtual void OnInboxMessage(NatsMessage message) = 0;
  // The server refused a publish to this subject for lack of permission.
  virtual void OnPublishRefused(const std::string& subject) = 0;
  // The server refused a subscription to this subject: what is sent there
  // never arrives.
  virtual void OnSubscriptionRefused(const std::string& subject) = 0;
  // Which lane and sender of a node's queue a request goes to; called on
  // the client's delivery threads as each request arrives, so it must be
  // quick.
  virtual FairQueue::Sender QueueSenderOf(natsMsg* message) = 0;
};

class Transport {
 public:
  enum class Outcome { Connected, Pending, Failed };

  ~Transport();
  // Pending: not connected yet, the client keeps trying (retry_connect).
  Outcome Connect(const Settings& settings, const std::string& clientName, TransportEvents* events);
  bool IsConnected() const;
  // After a failed Connect: the servers tried and why none was reached.
  const std::string& ConnectProblem() const { return connectProblem_; }
  // A fresh unique token for this process's inbox.
  static std::string UniqueId();

  // Each subject in the queue group of this system's nodes (the configured
  // one, else one of this process's own that no one else can guess), so
  // that one of the processes serving a name gets each request, and no one
  // outside the group takes requests away.
  bool SubscribeNode(uint32_t nodeId, const std::vector<std::string>& subjects);
  void UnsubscribeNode(uint32_t nodeId);
  bool SubscribeInbox(const std::string& subjects);
  // A server that takes no headers gets the message without them.
  bool Publish(const std::string& subject, const std::string& reply, const void* data,
               size_t length, const Headers& headers = {});
  void Close();
  // The deadline a received request carries, when it carries a valid one.
  static std::optional<SenderDeadline> DeadlineOf(natsMsg* message);
  // A received message's header; nothing when absent.
  static std::optional<std::string> HeaderOf(natsMsg* message, const char* name);
  // Messages the client dropped because a node's buffer was full.
  uint64_t DroppedMessages();
  // The most bytes the nodes' queues held at once since the last call, and
  // what they hold now.
  struct QueuedBytes {
    size_t peak = 0;
    size_t now = 0;
  };
  QueuedBytes TakeQueuedBytes();

 private:
  // A node's subscriptions deliver into its queue, and its own thread hands
  // the messages on in turn by sender.
  struct NodeClosure {
    NodeClosure(Transport* owner, uint32_t id);
    Transport* transport;
    uint32_t nodeId;
    FairQueue queue;
    std::mutex stopping;  // the node may go and the transport close at once
    std::thread worker;
  };
  void Work(NodeClosure& node);
  // Closes the node's queue and ends its thread (left to end by itself when
  // it is the caller: a node's callback may remove its own node).
  static void StopWorker(NodeClosure& node);
  static void OnNodeMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
  static void OnInboxMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
  static void OnError(natsConnection* connection, natsSubscription*, natsStatus status,
                      void* closure);
  // `problem`: why a file the options need could not be read, if that failed.
  static bool Configure(natsOptions* options, const Settings& settings, std::string& problem);
  // A new connection with this transport's settings: connected, still
  // trying (Pending), or nothing and the problem.
  Outcome Open(natsConnection*& connection, bool retry);
  // The background thread that opens a connection anew, after a wait that
  // grows from one closing to the next, until the transport closes.
  void Revive();
  void Reopen();
  // The inbox's subscription on `connection`, bounded like a node's.
  bool SubscribeInboxOn(natsConnection* connection);
  bool SubscribeNodeOn(natsConnection* connection, NodeClosure* closure,
                       const std::vector<std::string>& subjects,
                       std::vector<natsSubscription*>& into);
  // What is written about the connection: each loss, each return, and why
  // the client gave up on it, once per cause while the server stays away.
  // `next` tells what follows; a cause already written is not written again.
  void NoteLost(const std::string& cause, const std::string& next);
  void NoteBack(natsConnection* connection);
  void NoteClosed(natsConnection* connection);
  // A return and a fresh start of the waits between reopenings.
  void NoteConnected(natsConnection* connection);
  // Whether `connection` is the one in place (not one already replaced).
  bool IsCurrent(natsConnection* connection) const;
  std::string ServersShown();
  static void OnConnected(natsConnection* connection, void* closure);
  static void OnDisconnected(natsConnection* connection, void* closure);
  static void OnClosed(natsConnection* connection, void* closure);
  static uint64_t DroppedBy(const std::vector<natsSubscription*>& subscriptions);

  TransportEvents* events_ = nullptr;
  Settings settings_;
  std::string clientName_;
  // Replaced when a connection is opened anew: readers hold it shared.
  mutable std::shared_mutex connectionLock_;
  natsConnection* connection_ = nullptr;
  std::string queueGroup_;
  std::string connectProblem_;
  std::mutex mutex_;
  std::map<uint32_t, std::vector<natsSubscription*>> nodeSubscriptions_;
  // What a connection opened anew subscribes to again.
  std::map<uint32_t, std::pair<NodeClosure*, std::vector<std::string>>> nodeSubjects_;
  natsSubscription* inbox_ = nullptr;
  std::string inboxSubjects_;
  uint64_t droppedByGone_ = 0;  // by node subscriptions no longer there
  // Alive as long as the transport: a subscription's callback may still be
  // on its way when the subscription goes.
  std::list<NodeClosure> closures_;

  std::mutex reviveLock_;
  std::condition_variable reviveWake_;
  bool closing_ = false;
  bool reopen_ = false;
  std::chrono::milliseconds reopenWait_{0};
  std::thread reviver_;

  std::mutex noteLock_;
  bool lost_ = false;
  std::string server_;     // the last server connected to, as shown
  std::string lastCause_;  // why the client last gave up, while lost
};

}  // namespace wtlipc_nats
