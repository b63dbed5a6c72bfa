// A bounded, closable queue of work between threads: producers push until it
// is closed (and, within a bound, until it is full), consumers pop in the
// queue's order. Closing refuses further pushes and lets the consumers take
// what was queued before; stopping ends the consumers at once, leaving what
// is queued unrun until it is cleared (or the queue ends). Together they make
// both a close that drains and one that discards.
//
// The order is a policy: first in, first out by default; an order of its own
// (e.g. turns by sender within byte bounds) provides
//   bool Add(T& item, Args...)  takes `item` (moving from it) if it fits
//   bool Empty() const
//   T Take()                    the next item; the order is not empty
//   std::deque<T> TakeAll()     everything, emptying the order
// and runs under the queue's lock. Header only, so that the agent and the
// messaging library, which links no platform code, share it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// First in, first out, at most `limit` items at once (and, per push, at most
// the push's own limit).
template <typename T>
class FifoOrder {
 public:
  explicit FifoOrder(size_t limit = SIZE_MAX) : limit_(limit) {}

  bool Add(T& item, size_t limit = SIZE_MAX) {
    if (items_.size() >= std::min(limit, limit_)) return false;
    items_.push_back(std::move(item));
    return true;
  }
  bool Empty() const { return items_.empty(); }
  T Take() {
    T item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }
  std::deque<T> TakeAll() { return std::exchange(items_, {}); }

 private:
  const size_t limit_;
  std::deque<T> items_;
};

template <typename T, typename Order = FifoOrder<T>>
class WorkQueue {
 public:
  enum class Pushed { Queued, Full, Closed };
  // What a timed pop found: `ended` once the queue was stopped, or closed
  // with nothing left; neither an item nor `ended`: the time ran out.
  struct Popped {
    std::deque<T> items;
    bool ended = false;
  };

  // `order`'s arguments, e.g. the items that may wait at once.
  template <typename... Args>
  explicit WorkQueue(Args&&... order) : order_(std::forward<Args>(order)...) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `item` unless the queue is closed or the order refuses it (full;
  // `args` go to the order, e.g. a lower limit for this push). A refused
  // item is dropped, outside the lock.
  template <typename... Args>
  Pushed Push(T item, Args&&... args) {
    {
      std::lock_guard hold(lock_);
      if (closed_) return Pushed::Closed;
      if (!order_.Add(item, std::forward<Args>(args)...)) return Pushed::Full;
    }
    ready_.notify_one();
    return Pushed::Queued;
  }

  // The next item, waiting for one; nothing once the queue has ended.
  std::optional<T> Pop() {
    std::unique_lock hold(lock_);
    ready_.wait(hold, [this] { return Ready(); });
    if (EndedHeld()) return std::nullopt;
    return order_.Take();
  }

  // Up to `most` items in order, waiting for one until `deadline` at most.
  template <typename Clock, typename Duration>
  Popped PopUntil(std::chrono::time_point<Clock, Duration> deadline, size_t most = SIZE_MAX) {
    Popped popped;
    std::unique_lock hold(lock_);
    ready_.wait_until(hold, deadline, [this] { return Ready(); });
    popped.ended = EndedHeld();
    while (!popped.ended && popped.items.size() < most && !order_.Empty())
      popped.items.push_back(order_.Take());
    return popped;
  }

  // Takes no more items; those queued can still be taken. Wakes every
  // waiting pop.
  void Close() { Set(closed_, true); }
  // Pops end now; what is queued stays, unrun, until Clear or the queue's
  // end. Pushes are still taken unless the queue is closed as well.
  void Stop() { Set(stopped_, true); }
  // Close and Stop at once: nothing more is taken or handed out.
  void End() {
    {
      std::lock_guard hold(lock_);
      closed_ = true;
      stopped_ = true;
    }
    ready_.notify_all();
  }
  // Takes items and serves pops again after Close and Stop.
  void Reopen() {
    std::lock_guard hold(lock_);
    closed_ = false;
    stopped_ = false;
  }
  // Hands out what is queued, to be dropped by the caller outside the lock.
  std::deque<T> Clear() {
    std::lock_guard hold(lock_);
    return order_.TakeAll();
  }
  // Stopped, or closed with nothing left to take.
  bool Ended() const {
    std::lock_guard hold(lock_);
    return EndedHeld();
  }

  // Runs `look(order)` under the queue's lock, for an order's own figures.
  template <typename Look>
  auto Inspect(Look look) {
    std::lock_guard hold(lock_);
    return look(order_);
  }

 private:
  // The lock is held.
  bool Ready() const { return stopped_ || closed_ || !order_.Empty(); }
  bool EndedHeld() const { return stopped_ || (closed_ && order_.Empty()); }
  void Set(bool& flag, bool value) {
    {
      std::lock_guard hold(lock_);
      flag = value;
    }
    ready_.notify_all();
  }

  mutable std::mutex lock_;
  std::condition_variable ready_;
  Order order_;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace platform
