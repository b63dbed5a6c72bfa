#include "request_tables.h"

#include <algorithm>

namespace wtlipc_nats {

uint64_t SentRequests::Add(SentRequest request) {
  std::lock_guard lock(mutex_);
  if (requests_.size() >= kMaxTrackedRequests) requests_.erase(requests_.begin());
  const uint64_t key = nextKey_++;
  requests_.emplace(key, std::move(request));
  return key;
}

std::optional<SentRequest> SentRequests::Take(uint64_t key) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(key);
  if (found == requests_.end()) return std::nullopt;
  SentRequest request = std::move(found->second);
  requests_.erase(found);
  return request;
}

std::vector<SentRequest> SentRequests::TakeSentTo(const std::string& subject) {
  std::lock_guard lock(mutex_);
  std::vector<SentRequest> taken;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.subject == subject) {
      taken.push_back(std::move(it->second));
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void SentRequests::Expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(requests_, [now](const auto& entry) { return entry.second.expires <= now; });
}

size_t SentRequests::Size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void ReplyRoutes::Add(const std::string& requester, uint32_t messageId, std::string replySubject,
                      Clock::time_point expires) {
  std::lock_guard lock(mutex_);
  if (size_ >= kMaxTrackedRequests) EvictOldest();
  routes_[{requester, messageId}].push_back({nextOrder_++, std::move(replySubject), expires});
  ++size_;
}

std::optional<std::string> ReplyRoutes::Take(const std::string& requester, uint32_t messageId) {
  std::lock_guard lock(mutex_);
  const auto found = routes_.find({requester, messageId});
  if (found == routes_.end()) return std::nullopt;
  std::string subject = std::move(found->second.front().subject);
  found->second.erase(found->second.begin());
  if (found->second.empty()) routes_.erase(found);
  --size_;
  return subject;
}

void ReplyRoutes::Expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = routes_.begin(); it != routes_.end();) {
    size_ -= std::erase_if(it->second, [now](const Route& r) { return r.expires <= now; });
    it = it->second.empty() ? routes_.erase(it) : std::next(it);
  }
}

size_t ReplyRoutes::Size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void ReplyRoutes::EvictOldest() {
  auto oldest = routes_.end();
  for (auto it = routes_.begin(); it != routes_.end(); ++it) {
    if (oldest == routes_.end() || it->second.front().order < oldest->second.front().order) {
      oldest = it;
    }
  }
  if (oldest == routes_.end()) return;
  oldest->second.erase(oldest->second.begin());
  if (oldest->second.empty()) routes_.erase(oldest);
  --size_;
}

}  // namespace wtlipc_nats
