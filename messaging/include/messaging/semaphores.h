// One-handle wrappers of the platform's recursive mutex and manual-reset
// event. A wrapper whose creation failed reports failure from every operation
// without blocking.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace messaging {

class MutexSemaphore {
 public:
  explicit MutexSemaphore(int initialOwner = 0);
  ~MutexSemaphore();
  MutexSemaphore(const MutexSemaphore&) = delete;
  MutexSemaphore& operator=(const MutexSemaphore&) = delete;

  int Wait();
  int Wait(uint32_t milliseconds);
  int Release();
  int IsValid() const;

 protected:
  // Adopts a handle created elsewhere; null stands for a failed creation.
  struct AdoptHandle {};
  MutexSemaphore(AdoptHandle, platform::ObjectHandle handle);

 private:
  platform::ObjectHandle handle_;
};

class EventSemaphore {
 public:
  explicit EventSemaphore(int initialState = 0);
  ~EventSemaphore();
  EventSemaphore(const EventSemaphore&) = delete;
  EventSemaphore& operator=(const EventSemaphore&) = delete;

  int Set();
  int Reset();
  int Wait();
  int Wait(uint32_t milliseconds);
  int IsValid() const;

 protected:
  // Adopts a handle created elsewhere; null stands for a failed creation.
  struct AdoptHandle {};
  EventSemaphore(AdoptHandle, platform::ObjectHandle handle);

 private:
  platform::ObjectHandle handle_;
};

}  // namespace messaging
