#include "support/serial_queue.h"

namespace agent {

SerialQueue::SerialQueue() : worker_([this] { Work(); }) {}

SerialQueue::~SerialQueue() {
  Close();
  worker_.join();
}

bool SerialQueue::Post(std::function<void()> job) {
  return jobs_.Push(std::move(job)) == Posted::Queued;
}

SerialQueue::Posted SerialQueue::PostWithin(size_t limit, std::function<void()> job) {
  return jobs_.Push(std::move(job), limit);
}

void SerialQueue::Close() { jobs_.Close(); }

bool SerialQueue::Finished() const { return finished_.load(); }

void SerialQueue::Work() {
  while (std::optional<std::function<void()>> job = jobs_.Pop()) (*job)();
  finished_.store(true);
}

}  // namespace agent
