// A worker thread that runs jobs one at a time in the order they came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
  enum class Posted { Queued, Full, Closed };
  Posted PostWithin(size_t limit, std::function<void()> job);
  // Takes no more jobs; the queued ones still run. Does not wait.
  void Close();
  // Closed and every job run: destroying it now does not wait for work.
  bool Finished();

 private:
  void Work();

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  bool working_ = false;  // a job taken from the queue runs
  std::thread worker_;
};

}  // namespace agent
