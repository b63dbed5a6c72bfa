// ServiceNode: registration, the message loop and the sending side.
#include "messaging/service_node.h"

#include <cstdlib>
#include <cstring>

#include "node_internal.h"

namespace messaging {

using node_detail::CompleteNotSent;
using node_detail::CompletePending;
using node_detail::LockHold;

namespace node_detail {

void CompleteNotSent(Command* command, std::unique_ptr<Command> /*owned*/) {
  command->SetReturnCode(kReturnNotSent);
  command->Completed();
}

void CompletePending(PendingRequest* record) {
  Command* command = record->command;
  command->Completed();
  // The flag first: a sender tests it before every wait, so it cannot miss
  // the completion; once it is set the sender may leave and its frame go.
  if (record->doneFlag) record->doneFlag->store(1, std::memory_order_release);
  if (record->event) record->event->Set();
  if (record->waiterThread) {
    platform::PostThreadMessageTo(record->waiterThread, kWakeUpMessage, 0, 0);
  }
  delete record;  // and the command with it when the node owns it
}

}  // namespace node_detail

ServiceNode::ServiceNode(const char* name, int passive)
    : ServiceNode(name, passive, Unregistered{}) {
  Register();
}

ServiceNode::ServiceNode(const char* name, int passive, Unregistered) : passive_(passive) {
  if (!LoadIpcLibrary()) return;
  // A node without a name cannot be registered; it stays unregistered.
  if (!name) return;
  const size_t length = std::strlen(name) + 1;
  name_ = std::make_unique<char[]>(length);
  std::memcpy(name_.get(), name, length);
}

void ServiceNode::Register() {
  if (registered_ != 0 || !name_ || !Ipc().CreateSvcNode) return;
  registered_ = Ipc().CreateSvcNode(name_.get(), this, Ipc().callback);
}

ServiceNode::~ServiceNode() {
  if (registered_ && Ipc().DeleteSvcNode) Ipc().DeleteSvcNode(name_.get());
  name_.reset();
  while (deferredHead_) {
    DeferredMessage* held = deferredHead_;
    deferredHead_ = held->next;
    IpcFreeMessage(held->message);
    delete held;
  }
  // No reply can reach the node any more: release what is still waiting for
  // one rather than leak it. The commands are not completed.
  while (pendingHead_) {
    PendingRequest* record = pendingHead_;
    pendingHead_ = record->next;
    delete record;
  }
}

int ServiceNode::IsRegistered() const { return registered_ != 0 ? 1 : 0; }

int ServiceNode::Deregister() {
  if (registered_.exchange(0) == 0) return 1;
  if (!Ipc().DeleteSvcNode) return 1;
  return Ipc().DeleteSvcNode(name_.get());
}

uint32_t ServiceNode::NodeExists(uintptr_t value) {
  if (!LoadIpcLibrary() || !Ipc().SvcNodeExists) return 0;
  return Ipc().SvcNodeExists(value);
}

void ServiceNode::Terminate() {
  if (Ipc().TermApplication) Ipc().TermApplication();
  UnloadIpcLibrary();
}

void ServiceNode::Run() {
  LoopStarting();
  platform::ThreadMessage message;
  // A failed retrieval (-1) ends the loop as well: it would only repeat.
  while (platform::GetThreadMessage(message) > 0) {
    platform::TranslateThreadMessage(message);
    platform::DispatchThreadMessage(message);
  }
  LoopEnded();
}

const char* ServiceNode::Name() const { return name_.get(); }

int ServiceNode::Send(Command& command) { return SendCommand(&command, nullptr, nullptr, 0, 0); }

int ServiceNode::Send(Command& command, EventSemaphore* event) {
  return SendCommand(&command, nullptr, event, 0, 0);
}

int ServiceNode::Post(std::unique_ptr<Command> command, int alternateEnqueue) {
  Command* sent = command.get();
  return SendCommand(sent, std::move(command), nullptr, 1, alternateEnqueue);
}

int ServiceNode::Post(Command& command, int alternateEnqueue) {
  return SendCommand(&command, nullptr, nullptr, 1, alternateEnqueue);
}

int ServiceNode::SendCommand(Command* command, std::unique_ptr<Command> owned,
                             EventSemaphore* event, int asynchronous, int alternateEnqueue) {
  // A missing command is not attempted either.
  if (passive_ || !command) return 0;
  command->SetSource(name_.get());
  if (!registered_) {
    CompleteNotSent(command, std::move(owned));
    return 1;
  }
  void* message = command->BuildRequest();
  if (!message) {
    CompleteNotSent(command, std::move(owned));
    return 1;
  }
  if (Ipc().GetGlobalTimeout) {
    // The library sees an empty name where the message carries one.
    const char* destination = command->Destination() ? command->Destination() : "";
    command->SetTimeout(Ipc().GetGlobalTimeout(destination, command->Timeout()));
  }

  std::atomic<int16_t> done{0};
  const uint32_t messageId = command->MessageId();
  // Listed before the hand-over, so that a reply delivered on another thread
  // before the library returns still finds its record.
  PendingRequest* record =
      ListRequest(command, std::move(owned), event, asynchronous ? nullptr : &done);
  int32_t accepted = 0;
  if (alternateEnqueue && Ipc().EnqueueMessage2) {
    accepted = Ipc().EnqueueMessage2(message, 1);
  } else {
    accepted = IpcEnqueueMessage(message);
  }
  if (!accepted) {
    std::unique_ptr<Command> unlisted;
    const bool stillListed = UnlistRequest(record, messageId, unlisted);
    IpcFreeMessage(message);
    if (stillListed) {
      CompleteNotSent(command, std::move(unlisted));
      return 1;
    }
    // Expiry (or a stray reply) took the record first and completes the
    // command; it must not be touched here. A synchronous sender still
    // waits below until that completion has run.
  }
  if (asynchronous) return 1;
  WaitForCompletion(done, event);
  if (done.load(std::memory_order_acquire) == 0) std::exit(1);
  return 1;
}

PendingRequest* ServiceNode::ListRequest(Command* command, std::unique_ptr<Command> owned,
                                         EventSemaphore* event, std::atomic<int16_t>* doneFlag) {
  auto* record = new PendingRequest;
  record->command = command;
  record->owned = std::move(owned);
  record->doneFlag = doneFlag;
  record->waiterThread = doneFlag ? platform::CurrentThreadId() : 0;
  record->event = event;
  LockHold hold(pendingLock_);
  if (event) event->Reset();
  record->next = pendingHead_;
  pendingHead_ = record;
  return record;
}

bool ServiceNode::UnlistRequest(PendingRequest* record, uint32_t messageId,
                                std::unique_ptr<Command>& owned) {
  bool found = false;
  {
    LockHold hold(pendingLock_);
    // Once expired, the record's memory may already hold another sender's
    // record: the message id, fresh for every request built, tells them apart.
    for (PendingRequest** link = &pendingHead_; *link; link = &(*link)->next) {
      if (*link == record && record->command->MessageId() == messageId) {
        *link = record->next;
        found = true;
        break;
      }
    }
  }
  if (!found) return false;
  owned = std::move(record->owned);
  delete record;
  return true;
}

void ServiceNode::WaitForCompletion(const std::atomic<int16_t>& done, EventSemaphore* event) {
  if (event) {
    event->Wait();
    return;
  }
  platform::ThreadMessage message;
  // Tested before every retrieval: a completion that came first ends the
  // wait without one. The quit message, or a failed retrieval, ends it too.
  while (done.load(std::memory_order_acquire) == 0) {
    if (platform::GetThreadMessage(message) <= 0) break;
    ProcessWaitMessage(message);
  }
}

void ServiceNode::SetPeriod(uint32_t milliseconds) {
  LockHold hold(pendingLock_);
  period_ = milliseconds;
  countdown_ = milliseconds;
}

int ServiceNode::LockPending() { return pendingLock_.Wait(); }
int ServiceNode::UnlockPending() { return pendingLock_.Release(); }
int ServiceNode::LockDispatch() { return dispatchLock_.Wait(); }
int ServiceNode::UnlockDispatch() { return dispatchLock_.Release(); }

int ServiceNode::HandleRequest(Command& request) {
  // Nothing here carries a request out: never answer it with success.
  request.SetReturnCode(kReturnNotHandled);
  return 1;
}
void ServiceNode::LoopStarting() {}
void ServiceNode::LoopEnded() {}
void ServiceNode::HandleMessage(void* message, uint32_t /*value*/) { IpcFreeMessage(message); }
int ServiceNode::PeriodElapsed() { return 1; }

void ServiceNode::ProcessWaitMessage(const platform::ThreadMessage& message) {
  platform::TranslateThreadMessage(message);
  platform::DispatchThreadMessage(message);
}

}  // namespace messaging
