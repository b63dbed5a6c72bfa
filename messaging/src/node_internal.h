// Pieces shared by the sending and the inbound side of ServiceNode.
#pragma once

#include <cstdint>
#include <memory>

#include "messaging/command.h"
#include "messaging/semaphores.h"
#include "messaging/service_node.h"

namespace messaging::node_detail {

// Holds one of the node's recursive locks for a scope. The result of the wait
// is not tested: the lock is released afterwards in every case.
class LockHold {
 public:
  explicit LockHold(MutexSemaphore& lock) : lock_(lock) { lock_.Wait(); }
  ~LockHold() { lock_.Release(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  MutexSemaphore& lock_;
};

// Ends an exchange that never reached the library; `owned`, if any, is the
// command itself and goes with it.
void CompleteNotSent(Command* command, std::unique_ptr<Command> owned);

// Completes a request whose record has already been unlinked, wakes its
// sender and frees the record.
void CompletePending(PendingRequest* record);

}  // namespace messaging::node_detail
