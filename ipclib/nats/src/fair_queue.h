// The requests waiting for one node, queued by sender (the process whose
// inbox the reply goes to) and taken in turn, one from each sender. A flood
// from one sender then waits behind the requests of everyone else instead
// of in front of them, and it is the flood that is dropped when its share is
// full: at most `perSender` waiting messages each, `total` in all.
#pragma once

#include <nats/nats.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace wtlipc_nats {

class FairQueue {
 public:
  FairQueue(size_t total, size_t perSender) : total_(total), perSender_(perSender) {}
  ~FairQueue();
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Takes the message; false when it was dropped (and destroyed) instead.
  bool Push(const std::string& sender, natsMsg* message);
  // The next message in turn, waiting for one; null once closed.
  natsMsg* Pop();
  // Wakes every Pop; what is still queued is destroyed.
  void Close();
  uint64_t Dropped() const;

  // The sender of a request: its reply subject up to the last token, which
  // tells one request of a process from the next.
  static std::string SenderOf(const char* replySubject);

 private:
  const size_t total_;
  const size_t perSender_;
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::map<std::string, std::deque<natsMsg*>, std::less<>> bySender_;
  std::deque<std::string> turns_;  // senders with messages, next turn first
  size_t size_ = 0;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace wtlipc_nats
