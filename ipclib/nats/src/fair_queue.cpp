/*
 * Keeps requests in a work queue whose order is the nested Order class: Add admits or refuses a
 * message, and Take picks the next one. Both keep three things in step: the messages by sender,
 * each lane's list of turns, and the counts. A sender stands in its lane's list exactly once while
 * it has messages, and has no entry otherwise.
 */
#include "fair_queue.h"

#include <algorithm>
#include <string_view>

namespace wtlipc_nats {

FairQueue::~FairQueue() { Close(); }

// A message the queue does not take is destroyed with `message`.
bool FairQueue::Push(const Sender& sender, size_t bytes, NatsMessage message) {
  if (queue_.Push(std::move(message), sender, bytes) == decltype(queue_)::Pushed::Queued) {
    return true;
  }
  ++dropped_;
  return false;
}

NatsMessage FairQueue::Pop() { return queue_.Pop().value_or(nullptr); }

void FairQueue::Close() {
  queue_.End();
  queue_.Clear();  // what was left is destroyed here
}

uint64_t FairQueue::Dropped() const { return dropped_.load(); }

FairQueue::Bytes FairQueue::TakeBytes() {
  return queue_.Inspect([](Order& order) { return order.TakeBytes(); });
}

bool FairQueue::Order::Fits(const Sender& sender, const Waiting& waiting, size_t bytes) const {
  const bool share = waiting.messages.size() < bounds_.perSenderMessages &&
                     (waiting.messages.empty() || waiting.bytes + bytes <= bounds_.perSenderBytes);
  const bool inAll = all_.messages < bounds_.messages && all_.bytes + bytes <= bounds_.bytes;
  // Counts in all_ cover both lanes, so waiting open messages also narrow what is left here.
  if (sender.lane == Lane::Signed) return share && inAll;
  // The open lane stops short of the room kept for signed requests.
  return share && inAll && open_.messages + bounds_.keptMessages < bounds_.messages &&
         open_.bytes + bytes + bounds_.keptBytes <= bounds_.bytes;
}

bool FairQueue::Order::Add(NatsMessage& message, const Sender& sender, size_t bytes) {
  const auto found = bySender_.find(sender);
  const Waiting none;
  if (!Fits(sender, found == bySender_.end() ? none : found->second, bytes)) return false;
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
  return true;
}

// Needs a waiting message, since front() of an empty list is undefined. With A signed holding
// three and B open holding one, the order from the start is A, B, A, A.
NatsMessage FairQueue::Order::Take() {
  Lane lane = nextLane_;
  if (TurnsOf(lane).empty()) lane = lane == Lane::Signed ? Lane::Open : Lane::Signed;
  nextLane_ = lane == Lane::Signed ? Lane::Open : Lane::Signed;
  std::deque<Sender>& turns = TurnsOf(lane);
  Sender sender = std::move(turns.front());
  turns.pop_front();
  const auto found = bySender_.find(sender);
  NatsMessage message = std::move(found->second.messages.front().first);
  const size_t bytes = found->second.messages.front().second;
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

// Leaves sender by sender, not in turn order; the peak stays for the next TakeBytes.
std::deque<NatsMessage> FairQueue::Order::TakeAll() {
  std::deque<NatsMessage> left;
  for (auto& [sender, waiting] : bySender_) {
    for (auto& [message, bytes] : waiting.messages) left.push_back(std::move(message));
  }
  bySender_.clear();
  signedTurns_.clear();
  openTurns_.clear();
  all_ = {};
  open_ = {};
  return left;
}

FairQueue::Bytes FairQueue::Order::TakeBytes() {
  const Bytes bytes{peakBytes_, all_.bytes};
  // The next peak starts from what is still held, not zero: after 30 bytes drained to 10, this
  // call gives 30 and 10, an idle next one 10 and 10.
  peakBytes_ = all_.bytes;
  return bytes;
}

// "a.b.7" gives "a.b"; a subject without a dot is kept whole, and null gives the empty name.
std::string FairQueue::SenderOf(const char* replySubject) {
  const std::string_view subject(replySubject != nullptr ? replySubject : "");
  const size_t dot = subject.rfind('.');
  return std::string(dot == std::string_view::npos ? subject : subject.substr(0, dot));
}

}  // namespace wtlipc_nats
