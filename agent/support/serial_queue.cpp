#include "support/serial_queue.h"

namespace agent {

SerialQueue::SerialQueue() : worker_([this] { Work(); }) {}

SerialQueue::~SerialQueue() {
  Close();
  worker_.join();
}

bool SerialQueue::Post(std::function<void()> job) {
  return PostWithin(SIZE_MAX, std::move(job)) == Posted::Queued;
}

SerialQueue::Posted SerialQueue::PostWithin(size_t limit, std::function<void()> job) {
  {
    std::lock_guard hold(lock_);
    if (closed_) return Posted::Closed;
    if (jobs_.size() >= limit) return Posted::Full;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return Posted::Queued;
}

void SerialQueue::Close() {
  {
    std::lock_guard hold(lock_);
    closed_ = true;
  }
  ready_.notify_one();
}

bool SerialQueue::Finished() {
  std::lock_guard hold(lock_);
  return closed_ && jobs_.empty() && !working_;
}

void SerialQueue::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock hold(lock_);
      working_ = false;
      ready_.wait(hold, [this] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      working_ = true;
    }
    job();
  }
}

}  // namespace agent
