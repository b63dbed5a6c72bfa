/*
 * Runs queued deliveries and periodic ticks on one background thread, which the first scheduled
 * delivery or non-zero ticker period starts. Callers change the queue and ticker under mutex_ and
 * signal wake_; Run picks the next due item and RunOne hands it to the executor with the mutex
 * released. idle_ signals the way back, to threads waiting for the queue to empty or a running
 * item to finish. Methods ending in Locked expect the caller to hold mutex_.
 */
#include "worker.h"

namespace scriptable {

Worker::Worker(Executor executor) : executor_(std::move(executor)) {}

Worker::~Worker() { Stop(); }

void Worker::Schedule(uint32_t delayMilliseconds, Delivery delivery) {
  std::lock_guard lock(mutex_);
  const auto due = Clock::now() + std::chrono::milliseconds(delayMilliseconds);
  // The sequence number makes keys unique, so emplace can't discard a delivery because another has
  // the same due time.
  queue_.emplace(Key(due, sequence_++), std::move(delivery));
  StartLocked();
  wake_.notify_all();
}

void Worker::SetTicker(uint32_t periodMilliseconds, uint32_t reportedMilliseconds) {
  std::lock_guard lock(mutex_);
  tickPeriod_ = periodMilliseconds;
  tickReport_ = reportedMilliseconds;
  nextTick_ = Clock::now() + std::chrono::milliseconds(periodMilliseconds);
  if (periodMilliseconds != 0) {
    StartLocked();
  }
  wake_.notify_all();
}

bool Worker::WaitIdle(uint32_t milliseconds) {
  std::unique_lock lock(mutex_);
  if (OnWorkerThreadLocked()) {
    return false;
  }
  return idle_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                        [this] { return queue_.empty() && !running_; });
}

void Worker::Clear() {
  std::vector<Delivery> dropped;
  {
    std::unique_lock lock(mutex_);
    dropped = TakeQueueLocked();
    if (!OnWorkerThreadLocked()) {
      idle_.wait(lock, [this] { return !running_; });
    }
  }
  // The dropped deliveries free their messages here, outside the lock.
}

void Worker::Stop() {
  std::lock_guard stopLock(stopMutex_);
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || OnWorkerThreadLocked()) {
      return;
    }
    stopping_ = true;
    tickPeriod_ = 0;
    thread = std::move(thread_);
    wake_.notify_all();
  }
  thread.join();
  // Declared before the lock, so it is destroyed after it and the deliveries are freed with mutex_
  // released.
  std::vector<Delivery> dropped;
  std::lock_guard lock(mutex_);
  stopping_ = false;
  started_ = false;
  tickPeriod_ = 0;
  threadId_ = std::thread::id();
  dropped = TakeQueueLocked();
}

bool Worker::OnWorkerThread() const {
  std::lock_guard lock(mutex_);
  return OnWorkerThreadLocked();
}

bool Worker::OnWorkerThreadLocked() const {
  return started_ && std::this_thread::get_id() == threadId_;
}

void Worker::StartLocked() {
  if (started_ || stopping_) {
    return;
  }
  // The caller's lock holds the new thread at the top of Run until its id and started_ are set.
  thread_ = std::thread(&Worker::Run, this);
  threadId_ = thread_.get_id();
  started_ = true;
}

std::vector<Delivery> Worker::TakeQueueLocked() {
  std::vector<Delivery> taken;
  taken.reserve(queue_.size());
  for (auto& entry : queue_) {
    taken.push_back(std::move(entry.second));
  }
  queue_.clear();
  idle_.notify_all();
  return taken;
}

void Worker::RunOne(std::unique_lock<std::mutex>& lock, Delivery delivery) {
  running_ = true;
  // Unlocked so that the executor can call back into Schedule or SetTicker without deadlock.
  lock.unlock();
  executor_(std::move(delivery));
  lock.lock();
  running_ = false;
  idle_.notify_all();
}

void Worker::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (tickPeriod_ != 0 && now >= nextTick_) {
      // Counted from now, so missed ticks are not made up: with a period of 10, a tick due at 30
      // but run at 35 puts the next at 45.
      nextTick_ = now + std::chrono::milliseconds(tickPeriod_);
      RunOne(lock, Delivery{std::string(), nullptr, tickReport_});
      continue;
    }
    if (!queue_.empty() && queue_.begin()->first.first <= now) {
      auto entry = queue_.extract(queue_.begin());
      RunOne(lock, std::move(entry.mapped()));
      continue;
    }
    auto wakeAt = Clock::time_point::max();
    if (!queue_.empty()) wakeAt = queue_.begin()->first.first;
    if (tickPeriod_ != 0 && nextTick_ < wakeAt) wakeAt = nextTick_;
    if (wakeAt == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, wakeAt);
    }
  }
}

}  // namespace scriptable
