// The library's own thread: it ticks every node about every 100 ms with the
// real elapsed time, and runs the deliveries handed to it (fast failures),
// so that no callback runs inside the stack of EnqueueMessage's caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/work_queue.h"

namespace wtlipc_nats {

inline constexpr std::chrono::milliseconds kTickPeriod{100};

class Ticker {
 public:
  using TickFn = std::function<void(uint32_t elapsedMs)>;
  using Work = std::function<void()>;

  // Takes no work until started.
  Ticker();
  ~Ticker();
  // Starts the thread; again after a Stop.
  void Start(TickFn onTick);
  // Ends the thread; the work not yet run is dropped.
  void Stop();
  // Runs the work on the library thread soon; false when it is not running.
  bool Post(Work work);

 private:
  void Run();

  std::mutex mutex_;  // running_, onTick_ and thread_
  platform::WorkQueue<Work> pending_;
  TickFn onTick_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace wtlipc_nats
