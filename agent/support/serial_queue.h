// A worker thread that runs jobs one at a time in the order they came, from
// the shared bounded, closable work queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "platform/work_queue.h"

namespace agent {

class SerialQueue {
 public:
  // Throws std::system_error when the system gives no thread.
  SerialQueue();
  // Finishes what is queued, then ends the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // False once Close was called: the job is not run.
  bool Post(std::function<void()> job);
  // The same for work from outside, which may come in floods: refused (Full)
  // while `limit` jobs wait already.
  using Posted = platform::WorkQueue<std::function<void()>>::Pushed;
  Posted PostWithin(size_t limit, std::function<void()> job);
  // Takes no more jobs; the queued ones still run. Does not wait.
  void Close();
  // Closed and every job run: destroying it now does not wait for work.
  bool Finished() const;
  // Jobs queued and not yet begun.
  size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  void Work();
  Posted Push(std::function<void()> job, size_t limit);

  platform::WorkQueue<std::function<void()>> jobs_;
  std::atomic<size_t> waiting_{0};     // counted before a push, so never below 0
  std::atomic<bool> finished_{false};  // the worker took the last job and ran it
  std::thread worker_;
};

}  // namespace agent
