// ServiceNode's inbound side: the callback the messaging library calls with
// every message and timer tick, the held requests and deferred replies.
#include <memory>
#include <utility>

#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "messaging/service_node.h"
#include "node_internal.h"

using messaging::ServiceNode;

extern "C" int32_t TALVEN_WINAPI NodeCallback(void* context, void* message, uint32_t value) {
  if (!context) {
    // Nobody to deliver to; the message still must not leak.
    if (message) messaging::IpcFreeMessage(message);
    return 0;
  }
  return static_cast<ServiceNode*>(context)->OnCallback(message, value);
}

namespace messaging {

using node_detail::CompletePending;
using node_detail::LockHold;

int32_t ServiceNode::OnCallback(void* message, uint32_t value) {
  if (passive_) {
    // Handed over unread: a passive node leaves every message to its owner.
    if (message) HandleMessage(message, value);
    return 0;
  }
  if (!message) {
    OnTick(value);
    return 0;
  }
  // Inbound bytes come from other processes and systems: nothing is read
  // from a message that fails the check.
  if (!IsWellFormed(message)) {
    IpcFreeMessage(message);
    return 0;
  }
  switch (static_cast<MessageType>(MessageTypeOf(message))) {
    case MessageType::Request:
      OnRequest(message, value);
      break;
    case MessageType::Reply:
    case MessageType::AuthorizationReply:
      OnReply(message);
      break;
    case MessageType::AuthorizationRequest: {
      // Answered at once, whatever the dispatch state, without a handler.
      void* acknowledgement = BuildAcknowledgement(message);
      if (acknowledgement && !IpcEnqueueMessage(acknowledgement)) {
        IpcFreeMessage(acknowledgement);
      }
      IpcFreeMessage(message);
      break;
    }
    default:
      IpcFreeMessage(message);
      break;
  }
  return 0;
}

void ServiceNode::OnTick(uint32_t elapsed) {
  LockHold hold(pendingLock_);
  AgePendingRequests(elapsed);
  AdvancePeriod(elapsed);
}

void ServiceNode::AgePendingRequests(uint32_t elapsed) {
  PendingRequest** link = &pendingHead_;
  while (*link) {
    PendingRequest* record = *link;
    const uint32_t remaining = record->command->Timeout();
    if (remaining >= elapsed) {
      record->command->SetTimeout(remaining - elapsed);
      link = &record->next;
      continue;
    }
    *link = record->next;
    record->command->SetReturnCode(kReturnTimedOut);
    CompletePending(record);
  }
}

void ServiceNode::AdvancePeriod(uint32_t elapsed) {
  if (period_ == 0) return;
  if (countdown_ > elapsed) {
    countdown_ -= elapsed;
    return;
  }
  // The excess is not carried over into the next period.
  countdown_ = period_;
  PeriodElapsed();
}

void ServiceNode::OnReply(void* message) {
  const uint32_t messageId = MessageHeader::Read(message).messageId;
  PendingRequest* found = nullptr;
  {
    LockHold hold(pendingLock_);
    for (PendingRequest** link = &pendingHead_; *link; link = &(*link)->next) {
      if ((*link)->command->MessageId() == messageId) {
        found = *link;
        *link = found->next;
        break;
      }
    }
  }
  // A reply without its request (expired before, or a duplicate) is dropped.
  if (found) {
    found->command->ParseReply(message);
    CompletePending(found);
  }
  IpcFreeMessage(message);
}

void ServiceNode::OnRequest(void* message, uint32_t value) {
  if (HoldIfDispatchOff(message, value)) return;
  DispatchRequest(message);
}

bool ServiceNode::HoldIfDispatchOff(void* message, uint32_t value) {
  if (dispatchEnabled_.load()) return false;
  LockHold hold(dispatchLock_);
  // Tested again under the lock: a flush that starts meanwhile must still
  // find this request, and one that has finished must not leave it behind.
  if (dispatchEnabled_.load()) return false;
  deferredHead_ = new DeferredMessage{message, value, deferredHead_};
  return true;
}

void ServiceNode::DispatchRequest(void* message) {
  auto request = std::make_unique<Command>(0);
  const bool parsed = request->ParseRequest(message);
  IpcFreeMessage(message);
  if (!parsed) return;

  void* reply = nullptr;
  int result = 0;
  {
    LockHold hold(dispatchLock_);
    // Saved and restored: a handler that switches dispatch on again handles
    // the held requests within its own call.
    std::unique_ptr<Command>* const outer = std::exchange(handling_, &request);
    result = HandleRequest(*request);
    handling_ = outer;
    // Empty when the handler deferred the reply: it answers later.
    if (request) {
      request->SetSource(name_.get());
      reply = request->BuildReply();
      request.reset();
      if (!reply) return;
    }
  }
  if (reply && !IpcEnqueueMessage(reply)) IpcFreeMessage(reply);
  if (result == 0) platform::PostQuit(0);
}

DeferredReply ServiceNode::DeferReply(Command& request) {
  LockHold hold(dispatchLock_);
  if (handling_ == nullptr || handling_->get() != &request) return {};
  return DeferredReply(*this, std::move(*handling_));
}

void ServiceNode::ReplyOnReturn(DeferredReply reply) {
  LockHold hold(dispatchLock_);
  if (reply.node_ != this || handling_ == nullptr || *handling_) return;
  *handling_ = std::move(reply.request_);
}

int ServiceNode::SendDeferred(std::unique_ptr<Command> request) {
  if (passive_ || !request) return 0;
  LockHold hold(dispatchLock_);
  request->SetSource(name_.get());
  void* reply = request->BuildReply();
  if (!reply) return 0;
  if (!IpcEnqueueMessage(reply)) IpcFreeMessage(reply);
  return 1;
}

int DeferredReply::Send() {
  if (!request_) return 0;
  return node_->SendDeferred(std::move(request_));
}

int ServiceNode::EnableDispatch(int flag) {
  if (!flag) {
    dispatchEnabled_.store(0);
    return 0;
  }
  dispatchEnabled_.store(1);
  dispatchLock_.Wait();
  // Newest first. Stops if a handler switches dispatch off again, which
  // would otherwise hold the same request anew for ever.
  while (dispatchEnabled_.load() && deferredHead_) {
    DeferredMessage* held = deferredHead_;
    deferredHead_ = held->next;
    OnCallback(held->message, held->value);
    delete held;
  }
  return dispatchLock_.Release();
}

}  // namespace messaging
