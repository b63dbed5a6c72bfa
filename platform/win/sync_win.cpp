// Mutexes and events as Win32 kernel objects.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include "platform/platform.h"

namespace platform {
namespace {

HANDLE ToHandle(ObjectHandle object) { return static_cast<HANDLE>(object); }

}  // namespace

// The mutex has no name, so other code reaches it only through this handle. With initiallyOwned
// the calling thread already holds it and must release it.
ObjectHandle CreateMutexObject(bool initiallyOwned) {
  return CreateMutexA(nullptr, initiallyOwned ? TRUE : FALSE, nullptr);
}

// Without manualReset a successful wait clears the event again, letting one waiter through per
// signal; with it the event stays signalled until ResetEventObject.
ObjectHandle CreateEventObject(bool manualReset, bool initiallySignalled) {
  return CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE,
                      nullptr);
}

// Fails unless the calling thread owns the mutex; an owner that waited repeatedly must release it
// once per successful wait.
bool ReleaseMutexObject(ObjectHandle mutex) {
  return mutex != nullptr && ReleaseMutex(ToHandle(mutex)) != FALSE;
}

bool SetEventObject(ObjectHandle event) {
  return event != nullptr && SetEvent(ToHandle(event)) != FALSE;
}

bool ResetEventObject(ObjectHandle event) {
  return event != nullptr && ResetEvent(ToHandle(event)) != FALSE;
}

// 0 milliseconds tests the object without blocking; 0xFFFFFFFF (INFINITE) never times out.
WaitResult WaitForObject(ObjectHandle object, uint32_t milliseconds) {
  if (object == nullptr) return WaitResult::Failed;
  switch (WaitForSingleObject(ToHandle(object), milliseconds)) {
    case WAIT_OBJECT_0:
      return WaitResult::Signalled;
    // The caller owns the mutex here too and must release it.
    case WAIT_ABANDONED:
      return WaitResult::Abandoned;
    case WAIT_TIMEOUT:
      return WaitResult::Timeout;
    default:
      return WaitResult::Failed;
  }
}

bool CloseObject(ObjectHandle object) {
  return object != nullptr && CloseHandle(ToHandle(object)) != FALSE;
}

}  // namespace platform
