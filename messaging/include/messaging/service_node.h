// A named endpoint registered with the messaging library: commands are sent
// from it, and replies and inbound requests arrive on it through
// NodeCallback, on whatever thread the library uses.
#pragma once

#include <cstdint>

#include "messaging/command.h"
#include "messaging/ipc_binding.h"
#include "messaging/semaphores.h"
#include "platform/platform.h"

namespace messaging {

// Thread message that wakes a sender whose request has completed.
inline constexpr uint32_t kWakeUpMessage = 1258;  // 0x4EA

struct PendingRequest {
  Command* command = nullptr;
  PendingRequest* next = nullptr;
  int ownsCommand = 0;
  volatile int16_t* doneFlag = nullptr;
  uint32_t waiterThread = 0;
  EventSemaphore* event = nullptr;
};

struct DeferredMessage {
  void* message = nullptr;
  uint32_t value = 0;
  DeferredMessage* next = nullptr;
};

class ServiceNode {
 public:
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
  int Post(Command* command, int ownsCommand, int alternateEnqueue);
  int SendCommand(Command* command, EventSemaphore* event, int asynchronous,
                  int alternateEnqueue, int ownsCommand);

  void SetPeriod(uint32_t milliseconds);
  int LockPending();
  int UnlockPending();
  int LockDispatch();
  int UnlockDispatch();

  // Sends the reply of a request whose handler set ReplyDeferred, and
  // destroys the command.
  int SendReply(Command* command);
  int EnableDispatch(int flag);

  const char* Name() const;

 protected:
  virtual int HandleRequest(Command& request);
  virtual void LoopStarting();
  virtual void LoopEnded();
  virtual void HandleMessage(void* message, uint32_t value);
  virtual int PeriodElapsed();
  virtual void ProcessWaitMessage(const platform::ThreadMessage& message);

 private:
  friend int32_t TALVEN_WINAPI(::NodeCallback)(void* context, void* message, uint32_t value);
  // (further members: the implementation's choice)
};

}  // namespace messaging
