// The library's own thread: runs queued deliveries when they fall due and
// ticks the nodes at a fixed period. Started when first needed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "delivery.h"

namespace scriptable {

class Worker {
 public:
  using Executor = std::function<void(Delivery&&)>;

  explicit Worker(Executor executor);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Deliveries with the same due time run in the order they were queued.
  void Schedule(uint32_t delayMilliseconds, Delivery delivery);
  // A period of 0 stops the ticker.
  void SetTicker(uint32_t periodMilliseconds, uint32_t reportedMilliseconds);
  // True once nothing is queued and nothing runs; false on time-out and on
  // the worker thread itself.
  bool WaitIdle(uint32_t milliseconds);
  // Drops what is queued and waits for what runs (unless on the worker).
  void Clear();
  // Clear, ticker off, thread ended. Ignored on the worker thread itself.
  void Stop();
  bool OnWorkerThread() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run();
  void StartLocked();
  bool OnWorkerThreadLocked() const;
  void RunOne(std::unique_lock<std::mutex>& lock, Delivery delivery);
  std::vector<Delivery> TakeQueueLocked();

  Executor executor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<Key, Delivery> queue_;
  uint64_t sequence_ = 0;
  uint32_t tickPeriod_ = 0;
  uint32_t tickReport_ = 0;
  Clock::time_point nextTick_;
  bool running_ = false;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
  std::thread::id threadId_;
  std::mutex stopMutex_;
};

}  // namespace scriptable
