/*
 * Wraps the platform's mutex and event objects, reducing their outcomes to 1 for success and 0 for
 * failure. A failed creation leaves a null handle, on which waits, sets, resets and releases
 * return 0 without reaching the platform.
 */
#include "messaging/semaphores.h"

namespace messaging {
namespace {

// 1 only when the wait handed over the object; a time-out, an abandoned mutex
// or a failed wait all count as failure.
int WaitOn(platform::ObjectHandle handle, uint32_t milliseconds) {
  if (handle == nullptr) return 0;
  return platform::WaitForObject(handle, milliseconds) == platform::WaitResult::Signalled ? 1 : 0;
}

void CloseIfValid(platform::ObjectHandle handle) {
  if (handle != nullptr) platform::CloseObject(handle);
}

}  // namespace

MutexSemaphore::MutexSemaphore(int initialOwner)
    : handle_(platform::CreateMutexObject(initialOwner != 0)) {}

// Takes over the handle: the destructor closes it, so the caller must not.
MutexSemaphore::MutexSemaphore(AdoptHandle, platform::ObjectHandle handle) : handle_(handle) {}

MutexSemaphore::~MutexSemaphore() { CloseIfValid(handle_); }

int MutexSemaphore::Wait() { return WaitOn(handle_, platform::kInfinite); }

int MutexSemaphore::Wait(uint32_t milliseconds) { return WaitOn(handle_, milliseconds); }

// Call on the owning thread, once per successful Wait, as the mutex is recursive; on another
// thread it returns 0 and changes nothing.
int MutexSemaphore::Release() {
  if (handle_ == nullptr) return 0;
  return platform::ReleaseMutexObject(handle_) ? 1 : 0;
}

int MutexSemaphore::IsValid() const { return handle_ != nullptr ? 1 : 0; }

// Manual reset (true): a Set that precedes the Wait is not lost, and the event stays signalled
// until Reset.
EventSemaphore::EventSemaphore(int initialState)
    : handle_(platform::CreateEventObject(true, initialState != 0)) {}

EventSemaphore::EventSemaphore(AdoptHandle, platform::ObjectHandle handle) : handle_(handle) {}

EventSemaphore::~EventSemaphore() { CloseIfValid(handle_); }

int EventSemaphore::Set() {
  if (handle_ == nullptr) return 0;
  return platform::SetEventObject(handle_) ? 1 : 0;
}

int EventSemaphore::Reset() {
  if (handle_ == nullptr) return 0;
  return platform::ResetEventObject(handle_) ? 1 : 0;
}

int EventSemaphore::Wait() { return WaitOn(handle_, platform::kInfinite); }

int EventSemaphore::Wait(uint32_t milliseconds) { return WaitOn(handle_, milliseconds); }

int EventSemaphore::IsValid() const { return handle_ != nullptr ? 1 : 0; }

}  // namespace messaging
