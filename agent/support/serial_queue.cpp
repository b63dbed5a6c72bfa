/*
 * Runs posted jobs on one worker thread, which takes them from jobs_ until the queue is closed and
 * empty. Push counts a job in waiting_, and Work uncounts it just before running it.
 */
#include "support/serial_queue.h"

#include <cstdint>

namespace agent {

SerialQueue::SerialQueue() : worker_([this] { Work(); }) {}

SerialQueue::~SerialQueue() {
  // Must precede the join, which would otherwise wait forever for an idle worker.
  Close();
  worker_.join();
}

bool SerialQueue::Post(std::function<void()> job) {
  return Push(std::move(job), SIZE_MAX) == Posted::Queued;
}

SerialQueue::Posted SerialQueue::PostWithin(size_t limit, std::function<void()> job) {
  return Push(std::move(job), limit);
}

SerialQueue::Posted SerialQueue::Push(std::function<void()> job, size_t limit) {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  const Posted posted = jobs_.Push(std::move(job), limit);
  if (posted != Posted::Queued) waiting_.fetch_sub(1, std::memory_order_relaxed);
  return posted;
}

void SerialQueue::Close() { jobs_.Close(); }

bool SerialQueue::Finished() const { return finished_.load(); }

void SerialQueue::Work() {
  while (std::optional<std::function<void()>> job = jobs_.Pop()) {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    (*job)();
  }
  finished_.store(true);
}

}  // namespace agent
