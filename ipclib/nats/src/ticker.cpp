#include "ticker.h"

namespace wtlipc_nats {

using Clock = std::chrono::steady_clock;

Ticker::~Ticker() { Stop(); }

void Ticker::Start(TickFn onTick) {
  std::lock_guard lock(mutex_);
  if (running_) return;
  onTick_ = std::move(onTick);
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
  std::lock_guard lock(mutex_);
  pending_.clear();
}

bool Ticker::Post(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    pending_.push_back(std::move(work));
  }
  wake_.notify_all();
  return true;
}

// Runs the work queued so far with the lock released.
void Ticker::RunPending(std::unique_lock<std::mutex>& lock) {
  if (pending_.empty()) return;
  std::deque<Work> batch;
  batch.swap(pending_);
  lock.unlock();
  for (Work& work : batch) work();
  lock.lock();
}

void Ticker::Run() {
  Clock::time_point last = Clock::now();
  Clock::time_point next = last + kTickPeriod;
  std::unique_lock lock(mutex_);
  while (running_) {
    wake_.wait_until(lock, next, [this] { return !running_ || !pending_.empty(); });
    if (!running_) break;
    // One batch of work at a time, then the tick when it is due: a stream of
    // work must not hold back time-outs and expiry.
    RunPending(lock);
    if (!running_) break;
    const Clock::time_point now = Clock::now();
    if (now < next) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    last = now;
    next = now + kTickPeriod;
    lock.unlock();
    onTick_(static_cast<uint32_t>(elapsed.count()));
    lock.lock();
  }
}

}  // namespace wtlipc_nats
