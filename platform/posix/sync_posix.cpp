// Mutexes and events with the semantics of Win32 kernel objects: a recursive
// mutex owned by a thread (abandoned when that thread ends holding it) and
// manual- or auto-reset events. Handles are looked up in a table, so a stale
// or foreign handle fails instead of touching freed memory, and an object
// lives on while a thread still waits on it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;
  virtual WaitResult Wait(uint32_t milliseconds) = 0;
};

// Waits on the condition until the predicate holds or the time runs out.
template <typename Predicate>
bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
             uint32_t milliseconds, Predicate predicate) {
  if (milliseconds == kInfinite) {
    condition.wait(lock, predicate);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  return condition.wait_until(lock, deadline, predicate);
}

class MutexObject;

// Per-thread records. They are trivially destructible so that they stay
// usable from destructors that run after the thread's exit guard, such as
// static destructors at process exit.
thread_local uint64_t threadToken = 0;
thread_local std::vector<std::weak_ptr<MutexObject>>* ownedMutexes = nullptr;
thread_local bool threadEnding = false;

// Marks the mutexes the thread still holds as abandoned when it ends.
class ThreadExitGuard {
 public:
  ThreadExitGuard() = default;
  ThreadExitGuard(const ThreadExitGuard&) = delete;
  ThreadExitGuard& operator=(const ThreadExitGuard&) = delete;
  ~ThreadExitGuard();
};

uint64_t ThreadToken() {
  static std::atomic<uint64_t> nextToken{1};
  if (threadToken == 0) threadToken = nextToken.fetch_add(1);
  return threadToken;
}

void TrackOwned(const std::shared_ptr<MutexObject>& mutex) {
  // After the exit guard ran (static destructors at exit) nothing is tracked.
  if (threadEnding) return;
  if (ownedMutexes == nullptr) {
    thread_local ThreadExitGuard guard;
    ownedMutexes = new std::vector<std::weak_ptr<MutexObject>>;
  }
  ownedMutexes->push_back(mutex);
}

void UntrackOwned(const MutexObject* mutex) {
  if (ownedMutexes == nullptr) return;
  std::erase_if(*ownedMutexes, [mutex](const std::weak_ptr<MutexObject>& weak) {
    const auto held = weak.lock();
    return !held || held.get() == mutex;
  });
}

class MutexObject final : public KernelObject, public std::enable_shared_from_this<MutexObject> {
 public:
  WaitResult Wait(uint32_t milliseconds) override;
  bool Release();
  // Called by the ending thread for each mutex it still holds.
  void Abandon(uint64_t thread);

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  uint64_t owner_ = 0;  // thread token; 0 when free
  uint32_t count_ = 0;
  bool abandoned_ = false;
};

ThreadExitGuard::~ThreadExitGuard() {
  threadEnding = true;
  const std::unique_ptr<std::vector<std::weak_ptr<MutexObject>>> owned(ownedMutexes);
  ownedMutexes = nullptr;
  for (const auto& weak : *owned) {
    if (const auto mutex = weak.lock()) mutex->Abandon(ThreadToken());
  }
}

WaitResult MutexObject::Wait(uint32_t milliseconds) {
  const uint64_t thread = ThreadToken();
  WaitResult result = WaitResult::Signalled;
  {
    std::unique_lock lock(lock_);
    if (owner_ == thread) {
      if (count_ == UINT32_MAX) return WaitResult::Failed;
      ++count_;
      return WaitResult::Signalled;
    }
    if (!WaitFor(freed_, lock, milliseconds, [this] { return owner_ == 0; })) {
      return WaitResult::Timeout;
    }
    owner_ = thread;
    count_ = 1;
    if (abandoned_) result = WaitResult::Abandoned;
    abandoned_ = false;
  }
  TrackOwned(shared_from_this());
  return result;
}

bool MutexObject::Release() {
  {
    std::lock_guard lock(lock_);
    if (owner_ != ThreadToken()) return false;
    if (--count_ > 0) return true;
    owner_ = 0;
  }
  freed_.notify_one();
  UntrackOwned(this);
  return true;
}

void MutexObject::Abandon(uint64_t thread) {
  {
    std::lock_guard lock(lock_);
    if (owner_ != thread) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
  }
  freed_.notify_one();
}

class EventObject final : public KernelObject {
 public:
  EventObject(bool manualReset, bool signalled)
      : manualReset_(manualReset), signalled_(signalled) {}

  WaitResult Wait(uint32_t milliseconds) override {
    std::unique_lock lock(lock_);
    if (!WaitFor(changed_, lock, milliseconds, [this] { return signalled_; })) {
      return WaitResult::Timeout;
    }
    if (!manualReset_) signalled_ = false;
    return WaitResult::Signalled;
  }

  void Set() {
    {
      std::lock_guard lock(lock_);
      signalled_ = true;
    }
    if (manualReset_) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }

  void Reset() {
    std::lock_guard lock(lock_);
    signalled_ = false;
  }

 private:
  const bool manualReset_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_;
};

class HandleTable {
 public:
  ObjectHandle Add(std::shared_ptr<KernelObject> object) {
    ObjectHandle handle = object.get();
    std::lock_guard lock(lock_);
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  std::shared_ptr<KernelObject> Find(ObjectHandle handle) {
    std::lock_guard lock(lock_);
    const auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second;
  }

  bool Remove(ObjectHandle handle) {
    std::shared_ptr<KernelObject> removed;  // destroyed after the lock is let go
    std::lock_guard lock(lock_);
    const auto found = objects_.find(handle);
    if (found == objects_.end()) return false;
    removed = std::move(found->second);
    objects_.erase(found);
    return true;
  }

 private:
  std::mutex lock_;
  std::unordered_map<ObjectHandle, std::shared_ptr<KernelObject>> objects_;
};

// Never destroyed: objects may still be closed by static destructors at exit.
HandleTable& Handles() {
  static HandleTable* const table = new HandleTable;
  return *table;
}

template <typename Object>
std::shared_ptr<Object> FindObject(ObjectHandle handle) {
  if (handle == nullptr) return nullptr;
  return std::dynamic_pointer_cast<Object>(Handles().Find(handle));
}

}  // namespace

ObjectHandle CreateMutexObject(bool initiallyOwned) {
  auto mutex = std::make_shared<MutexObject>();
  if (initiallyOwned) mutex->Wait(0);
  return Handles().Add(std::move(mutex));
}

ObjectHandle CreateEventObject(bool manualReset, bool initiallySignalled) {
  return Handles().Add(std::make_shared<EventObject>(manualReset, initiallySignalled));
}

bool ReleaseMutexObject(ObjectHandle mutex) {
  const auto object = FindObject<MutexObject>(mutex);
  return object && object->Release();
}

bool SetEventObject(ObjectHandle event) {
  const auto object = FindObject<EventObject>(event);
  if (!object) return false;
  object->Set();
  return true;
}

bool ResetEventObject(ObjectHandle event) {
  const auto object = FindObject<EventObject>(event);
  if (!object) return false;
  object->Reset();
  return true;
}

WaitResult WaitForObject(ObjectHandle object, uint32_t milliseconds) {
  const auto found = FindObject<KernelObject>(object);
  return found ? found->Wait(milliseconds) : WaitResult::Failed;
}

bool CloseObject(ObjectHandle object) { return object != nullptr && Handles().Remove(object); }

}  // namespace platform
