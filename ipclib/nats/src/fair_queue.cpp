#include "fair_queue.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace wtlipc_nats {

FairQueue::~FairQueue() { Close(); }

bool FairQueue::Fits(const Sender& sender, const Waiting& waiting, size_t bytes) const {
  const bool share = waiting.messages.size() < bounds_.perSenderMessages &&
                     (waiting.messages.empty() || waiting.bytes + bytes <= bounds_.perSenderBytes);
  const bool inAll = all_.messages < bounds_.messages && all_.bytes + bytes <= bounds_.bytes;
  if (sender.lane == Lane::Signed) return share && inAll;
  // The open lane stops short of the room kept for signed requests.
  return share && inAll && open_.messages + bounds_.keptMessages < bounds_.messages &&
         open_.bytes + bytes + bounds_.keptBytes <= bounds_.bytes;
}

bool FairQueue::Push(const Sender& sender, size_t bytes, NatsMessage message) {
  {
    std::lock_guard hold(lock_);
    const auto found = bySender_.find(sender);
    const Waiting none;
    if (!closed_ && Fits(sender, found == bySender_.end() ? none : found->second, bytes)) {
      Waiting& waiting = found == bySender_.end() ? bySender_[sender] : found->second;
      if (waiting.messages.empty()) TurnsOf(sender.lane).push_back(sender);
      waiting.messages.emplace_back(std::move(message), bytes);
      waiting.bytes += bytes;
      ++all_.messages;
      all_.bytes += bytes;
      if (sender.lane == Lane::Open) {
        ++open_.messages;
        open_.bytes += bytes;
      }
      peakBytes_ = std::max(peakBytes_, all_.bytes);
      ready_.notify_one();
      return true;
    }
    ++dropped_;
  }
  return false;  // the message goes with it
}

NatsMessage FairQueue::Pop() {
  std::unique_lock hold(lock_);
  ready_.wait(hold, [this] { return closed_ || all_.messages > 0; });
  if (closed_) return nullptr;
  Lane lane = nextLane_;
  if (TurnsOf(lane).empty()) lane = lane == Lane::Signed ? Lane::Open : Lane::Signed;
  nextLane_ = lane == Lane::Signed ? Lane::Open : Lane::Signed;
  std::deque<Sender>& turns = TurnsOf(lane);
  Sender sender = std::move(turns.front());
  turns.pop_front();
  const auto found = bySender_.find(sender);
  auto [message, bytes] = std::move(found->second.messages.front());
  found->second.messages.pop_front();
  found->second.bytes -= bytes;
  --all_.messages;
  all_.bytes -= bytes;
  if (lane == Lane::Open) {
    --open_.messages;
    open_.bytes -= bytes;
  }
  if (found->second.messages.empty()) {
    bySender_.erase(found);
  } else {
    turns.push_back(std::move(sender));
  }
  return message;
}

void FairQueue::Close() {
  std::map<Sender, Waiting> left;
  {
    std::lock_guard hold(lock_);
    closed_ = true;
    left.swap(bySender_);
    signedTurns_.clear();
    openTurns_.clear();
    all_ = {};
    open_ = {};
  }
  ready_.notify_all();
  // What was still queued goes with `left`, outside the lock.
}

uint64_t FairQueue::Dropped() const {
  std::lock_guard hold(lock_);
  return dropped_;
}

FairQueue::Bytes FairQueue::TakeBytes() {
  std::lock_guard hold(lock_);
  const Bytes bytes{peakBytes_, all_.bytes};
  peakBytes_ = all_.bytes;
  return bytes;
}

std::string FairQueue::SenderOf(const char* replySubject) {
  const std::string_view subject(replySubject != nullptr ? replySubject : "");
  const size_t dot = subject.rfind('.');
  return std::string(dot == std::string_view::npos ? subject : subject.substr(0, dot));
}

}  // namespace wtlipc_nats
