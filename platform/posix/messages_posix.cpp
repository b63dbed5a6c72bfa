// Thread message queues and the tick count. As on Windows, a thread gets its
// queue on its first call of the thread services (CurrentThreadId,
// GetThreadMessage, PostQuit) and loses it when it ends; messages can be
// posted to any thread that has one.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr uint32_t kQuitMessage = 0x0012;

class MessageQueue {
 public:
  bool Post(const ThreadMessage& message) {
    {
      std::lock_guard lock(lock_);
      if (closed_) return false;
      messages_.push_back(message);
    }
    arrived_.notify_one();
    return true;
  }

  // Posted messages come first; the quit message only once none is left.
  int Get(ThreadMessage& message) {
    std::unique_lock lock(lock_);
    arrived_.wait(lock, [this] { return !messages_.empty() || quitPending_; });
    if (!messages_.empty()) {
      message = messages_.front();
      messages_.pop_front();
      return 1;
    }
    quitPending_ = false;
    message = ThreadMessage{};
    message.id = kQuitMessage;
    message.wParam = static_cast<uintptr_t>(static_cast<intptr_t>(exitCode_));
    message.time = TickCount();
    return 0;
  }

  // Only the owning thread posts its quit message, so nobody waits to be woken.
  void PostQuit(int exitCode) {
    std::lock_guard lock(lock_);
    quitPending_ = true;
    exitCode_ = exitCode;
  }

  void Close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    messages_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<ThreadMessage> messages_;
  bool quitPending_ = false;
  int exitCode_ = 0;
  bool closed_ = false;
};

// The queues of the threads that have one, by thread id.
class QueueRegistry {
 public:
  std::shared_ptr<MessageQueue> Create(uint32_t threadId) {
    auto queue = std::make_shared<MessageQueue>();
    std::lock_guard lock(lock_);
    queues_[threadId] = queue;
    return queue;
  }

  std::shared_ptr<MessageQueue> Find(uint32_t threadId) {
    std::lock_guard lock(lock_);
    const auto found = queues_.find(threadId);
    return found == queues_.end() ? nullptr : found->second;
  }

  void Remove(uint32_t threadId, const std::shared_ptr<MessageQueue>& queue) {
    {
      std::lock_guard lock(lock_);
      const auto found = queues_.find(threadId);
      if (found != queues_.end() && found->second == queue) queues_.erase(found);
    }
    queue->Close();
  }

 private:
  std::mutex lock_;
  std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues_;
};

// Never destroyed: threads may still end while static destructors run.
QueueRegistry& Registry() {
  static QueueRegistry* const registry = new QueueRegistry;
  return *registry;
}

// Trivially destructible, so it stays usable after the thread's exit guard
// ran (static destructors at process exit): the queue is then simply gone.
thread_local MessageQueue* threadQueue = nullptr;
thread_local bool threadEnding = false;

// Owns the calling thread's queue and removes it when the thread ends.
class QueueOwner {
 public:
  explicit QueueOwner(uint32_t threadId)
      : threadId_(threadId), queue_(Registry().Create(threadId)) {}
  QueueOwner(const QueueOwner&) = delete;
  QueueOwner& operator=(const QueueOwner&) = delete;
  ~QueueOwner() {
    threadEnding = true;
    threadQueue = nullptr;
    Registry().Remove(threadId_, queue_);
  }

  MessageQueue* Queue() const { return queue_.get(); }

 private:
  uint32_t threadId_;
  std::shared_ptr<MessageQueue> queue_;
};

uint32_t SystemThreadId() { return static_cast<uint32_t>(gettid()); }

// The calling thread's queue, created on first use; null once the thread ends.
MessageQueue* ThisThreadQueue() {
  if (threadQueue == nullptr && !threadEnding) {
    thread_local QueueOwner owner(SystemThreadId());
    threadQueue = owner.Queue();
  }
  return threadQueue;
}

}  // namespace

uint32_t CurrentThreadId() {
  ThisThreadQueue();
  return SystemThreadId();
}

bool PostThreadMessageTo(uint32_t threadId, uint32_t id, uintptr_t wParam, intptr_t lParam) {
  const std::shared_ptr<MessageQueue> queue = Registry().Find(threadId);
  if (!queue) return false;
  ThreadMessage message;
  message.id = id;
  message.wParam = wParam;
  message.lParam = lParam;
  message.time = TickCount();
  return queue->Post(message);
}

int GetThreadMessage(ThreadMessage& message) {
  MessageQueue* queue = ThisThreadQueue();
  return queue == nullptr ? -1 : queue->Get(message);
}

void PostQuit(int exitCode) {
  if (MessageQueue* queue = ThisThreadQueue()) queue->PostQuit(exitCode);
}

// Linux has no windows: there is nothing to translate or dispatch a thread
// message to.
void TranslateThreadMessage(const ThreadMessage& /*message*/) {}
void DispatchThreadMessage(const ThreadMessage& /*message*/) {}

uint32_t TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(milliseconds));
}

}  // namespace platform
