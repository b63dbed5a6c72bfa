#include "ticker.h"

namespace wtlipc_nats {

using Clock = std::chrono::steady_clock;

Ticker::Ticker() { pending_.End(); }

Ticker::~Ticker() { Stop(); }

void Ticker::Start(TickFn onTick) {
  std::lock_guard lock(mutex_);
  if (running_) return;
  onTick_ = std::move(onTick);
  running_ = true;
  pending_.Reopen();
  thread_ = std::thread([this] { Run(); });
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    pending_.End();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
  pending_.Clear();
}

bool Ticker::Post(Work work) {
  return pending_.Push(std::move(work)) == platform::WorkQueue<Work>::Pushed::Queued;
}

void Ticker::Run() {
  Clock::time_point last = Clock::now();
  Clock::time_point next = last + kTickPeriod;
  for (;;) {
    // One batch of work at a time, then the tick when it is due: a stream of
    // work must not hold back time-outs and expiry.
    platform::WorkQueue<Work>::Popped batch = pending_.PopUntil(next);
    if (batch.ended) break;
    for (Work& work : batch.items) work();
    if (pending_.Ended()) break;
    const Clock::time_point now = Clock::now();
    if (now < next) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    last = now;
    next = now + kTickPeriod;
    onTick_(static_cast<uint32_t>(elapsed.count()));
  }
}

}  // namespace wtlipc_nats
