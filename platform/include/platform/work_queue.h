// A bounded, closable queue of work between threads: producers push until it
// is closed (and, within a bound, until it is full), a consumer pops in the
// order pushed and, once it is closed, still gets what was queued before.
// Header only, so that the agent and the messaging library, which links no
// platform code, share it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

template <typename T>
class WorkQueue {
 public:
  enum class Pushed { Queued, Full, Closed };

  // `limit`: the items that may wait at once.
  explicit WorkQueue(size_t limit = SIZE_MAX) : limit_(limit) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `item` unless the queue is closed or `limit` items (at most the
  // queue's own) wait already; a refused item is dropped.
  Pushed Push(T item, size_t limit = SIZE_MAX) {
    {
      std::lock_guard hold(lock_);
      if (closed_) return Pushed::Closed;
      if (items_.size() >= std::min(limit, limit_)) return Pushed::Full;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return Pushed::Queued;
  }

  // The next item, waiting for one; nothing once the queue is closed and
  // every item taken.
  std::optional<T> Pop() {
    std::unique_lock hold(lock_);
    ready_.wait(hold, [this] { return closed_ || !items_.empty(); });
    return TakeFront();
  }

  // Takes no more items; those queued can still be taken. Wakes every
  // waiting Pop.
  void Close() {
    {
      std::lock_guard hold(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::optional<T> TakeFront() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const size_t limit_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace platform
