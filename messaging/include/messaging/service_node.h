// A named endpoint registered with the messaging library: commands are sent
// from it, and replies and inbound requests arrive on it through
// NodeCallback, on whatever thread the library uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "messaging/command.h"
#include "messaging/ipc_binding.h"
#include "messaging/semaphores.h"
#include "platform/platform.h"

namespace messaging {

// Thread message that wakes a sender whose request has completed.
inline constexpr uint32_t kWakeUpMessage = 1258;  // 0x4EA

// A request awaiting its reply. The completion flag lives in the waiting
// sender's frame and is written by whichever thread completes the request,
// hence atomic.
struct PendingRequest {
  Command* command = nullptr;
  PendingRequest* next = nullptr;
  std::unique_ptr<Command> owned;  // the command itself when the node owns it
  std::atomic<int16_t>* doneFlag = nullptr;
  uint32_t waiterThread = 0;
  EventSemaphore* event = nullptr;
};

// An inbound request held while dispatch is off.
struct DeferredMessage {
  void* message = nullptr;
  uint32_t value = 0;
  DeferredMessage* next = nullptr;
};

class ServiceNode;

// A request whose reply its handler sends later, perhaps from another
// thread: this object owns the request, alone. Send() builds and sends the
// reply and frees the request; destroyed unsent, it frees the request
// unanswered (its sender then times out). It must not outlive its node.
class DeferredReply {
 public:
  DeferredReply() = default;
  DeferredReply(DeferredReply&&) noexcept = default;
  DeferredReply& operator=(DeferredReply&&) noexcept = default;
  ~DeferredReply() = default;

  explicit operator bool() const { return request_ != nullptr; }
  Command& Request() const { return *request_; }
  // 1 when the reply was handed to the library; the request is gone either
  // way, and nothing is sent for an empty object.
  int Send();

 private:
  friend class ServiceNode;
  DeferredReply(ServiceNode& node, std::unique_ptr<Command> request)
      : node_(&node), request_(std::move(request)) {}

  ServiceNode* node_ = nullptr;
  std::unique_ptr<Command> request_;
};

class ServiceNode {
 public:
  // A plain node, registered at once: it sends, and answers every request
  // with kReturnNotHandled. A class that handles requests is built as
  // Registered<Class> instead (below).
  ServiceNode(const char* name, int passive);
  virtual ~ServiceNode();
  ServiceNode(const ServiceNode&) = delete;
  ServiceNode& operator=(const ServiceNode&) = delete;

  int IsRegistered() const;
  int Deregister();
  static uint32_t NodeExists(uintptr_t value);
  static void Terminate();
  void Run();

  // 0: not attempted (passive node); 1: done, outcome in the command's
  // return code.
  int Send(Command& command);
  int Send(Command& command, EventSemaphore* event);
  // Sends without waiting; the command is completed (Completed()) when the
  // exchange ends. Owned by the node from here on, or, by reference, kept
  // alive by the caller until its completion.
  int Post(std::unique_ptr<Command> command, int alternateEnqueue);
  int Post(Command& command, int alternateEnqueue);

  void SetPeriod(uint32_t milliseconds);
  int LockPending();
  int UnlockPending();
  int LockDispatch();
  int UnlockDispatch();

  int EnableDispatch(int flag);

  const char* Name() const;

 protected:
  // For a class that handles requests: binds the library and keeps the name,
  // but registers nothing; Registered<Class> registers the finished object.
  struct Unregistered {};
  ServiceNode(const char* name, int passive, Unregistered);
  // Registers the node with the library, once; IsRegistered tells whether
  // it worked.
  void Register();

  // Within HandleRequest, for the request it handles: the node leaves it
  // unanswered and hands it over; an empty object for any other command.
  DeferredReply DeferReply(Command& request);
  // Within HandleRequest: gives back the request it deferred, to be answered
  // the ordinary way once the handler returns.
  void ReplyOnReturn(DeferredReply reply);

  virtual int HandleRequest(Command& request);
  virtual void LoopStarting();
  virtual void LoopEnded();
  virtual void HandleMessage(void* message, uint32_t value);
  virtual int PeriodElapsed();
  virtual void ProcessWaitMessage(const platform::ThreadMessage& message);

 private:
  friend int32_t TALVEN_WINAPI(::NodeCallback)(void* context, void* message, uint32_t value);
  friend class DeferredReply;

  // Sending. `owned` is null or `command` itself.
  int SendCommand(Command* command, std::unique_ptr<Command> owned, EventSemaphore* event,
                  int asynchronous, int alternateEnqueue);
  PendingRequest* ListRequest(Command* command, std::unique_ptr<Command> owned,
                              EventSemaphore* event, std::atomic<int16_t>* doneFlag);
  // Takes the record out if it is still listed; `owned` then gets its
  // command if the node owned it.
  bool UnlistRequest(PendingRequest* record, uint32_t messageId, std::unique_ptr<Command>& owned);
  void WaitForCompletion(const std::atomic<int16_t>& done, EventSemaphore* event);

  // Inbound.
  int32_t OnCallback(void* message, uint32_t value);
  void OnTick(uint32_t elapsed);
  void OnRequest(void* message, uint32_t value);
  void OnReply(void* message);
  void AgePendingRequests(uint32_t elapsed);
  void AdvancePeriod(uint32_t elapsed);
  bool HoldIfDispatchOff(void* message, uint32_t value);
  void DispatchRequest(void* message);
  int SendDeferred(std::unique_ptr<Command> request);

  std::unique_ptr<char[]> name_;
  // Read by senders on any thread while another may deregister.
  std::atomic<uint32_t> registered_{0};
  const int passive_;
  std::atomic<int> dispatchEnabled_{1};
  PendingRequest* pendingHead_ = nullptr;
  DeferredMessage* deferredHead_ = nullptr;
  // The request HandleRequest is handling, under dispatchLock_; emptied
  // when its reply is deferred.
  std::unique_ptr<Command>* handling_ = nullptr;
  uint32_t period_ = 0;
  uint32_t countdown_ = 0;
  // Declared in this order so that dispatchLock_ is destroyed first.
  MutexSemaphore pendingLock_;
  MutexSemaphore dispatchLock_;
};

// A node that handles requests, registered only once `Handler` is whole and
// deregistered before any part of it goes, so that no request reaches a
// handler that is half built or half destroyed. `Handler` derives from
// ServiceNode and builds it with ServiceNode::Unregistered.
template <class Handler>
class Registered final : public Handler {
 public:
  template <class... Arguments>
  explicit Registered(Arguments&&... arguments) : Handler(std::forward<Arguments>(arguments)...) {
    this->Register();
  }
  ~Registered() override { this->Deregister(); }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
};

}  // namespace messaging
