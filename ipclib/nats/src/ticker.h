// The library's own thread: it ticks every node about every 100 ms with the
// real elapsed time, and runs the deliveries handed to it (fast failures),
// so that no callback runs inside the stack of EnqueueMessage's caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace wtlipc_nats {

inline constexpr std::chrono::milliseconds kTickPeriod{100};

class Ticker {
 public:
  using TickFn = std::function<void(uint32_t elapsedMs)>;
  using Work = std::function<void()>;

  ~Ticker();
  void Start(TickFn onTick);
  void Stop();
  // Runs the work on the library thread soon; false when it is not running.
  bool Post(Work work);

 private:
  void Run();
  void RunPending(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> pending_;
  TickFn onTick_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace wtlipc_nats
