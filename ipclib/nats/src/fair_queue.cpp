#include "fair_queue.h"

#include <string_view>

namespace wtlipc_nats {

FairQueue::~FairQueue() { Close(); }

bool FairQueue::Push(const std::string& sender, natsMsg* message) {
  {
    std::lock_guard hold(lock_);
    auto& queue = bySender_[sender];
    if (!closed_ && queue.size() < perSender_ && size_ < total_) {
      if (queue.empty()) turns_.push_back(sender);
      queue.push_back(message);
      ++size_;
      ready_.notify_one();
      return true;
    }
    if (queue.empty()) bySender_.erase(sender);
    ++dropped_;
  }
  natsMsg_Destroy(message);
  return false;
}

natsMsg* FairQueue::Pop() {
  std::unique_lock hold(lock_);
  ready_.wait(hold, [this] { return closed_ || size_ > 0; });
  if (closed_) return nullptr;
  const std::string sender = std::move(turns_.front());
  turns_.pop_front();
  const auto found = bySender_.find(sender);
  natsMsg* message = found->second.front();
  found->second.pop_front();
  --size_;
  if (found->second.empty()) {
    bySender_.erase(found);
  } else {
    turns_.push_back(sender);
  }
  return message;
}

void FairQueue::Close() {
  std::map<std::string, std::deque<natsMsg*>, std::less<>> left;
  {
    std::lock_guard hold(lock_);
    closed_ = true;
    left.swap(bySender_);
    turns_.clear();
    size_ = 0;
  }
  ready_.notify_all();
  for (auto& [sender, queue] : left) {
    for (natsMsg* message : queue) natsMsg_Destroy(message);
  }
}

uint64_t FairQueue::Dropped() const {
  std::lock_guard hold(lock_);
  return dropped_;
}

std::string FairQueue::SenderOf(const char* replySubject) {
  const std::string_view subject(replySubject != nullptr ? replySubject : "");
  const size_t dot = subject.rfind('.');
  return std::string(dot == std::string_view::npos ? subject : subject.substr(0, dot));
}

}  // namespace wtlipc_nats
