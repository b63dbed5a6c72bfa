#include "request_tables.h"

#include <algorithm>

namespace wtlipc_nats {

uint64_t SentRequests::Add(SentRequest request) {
  std::lock_guard lock(mutex_);
  if (requests_.size() >= kMaxTrackedRequests) {
    const auto oldest = requests_.begin();
    byExpiry_.erase({oldest->second.expires, oldest->first});
    requests_.erase(oldest);
  }
  const uint64_t key = nextKey_++;
  byExpiry_.emplace(request.expires, key);
  requests_.emplace(key, std::move(request));
  return key;
}

std::optional<SentRequest> SentRequests::Take(uint64_t key) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(key);
  if (found == requests_.end()) return std::nullopt;
  SentRequest request = std::move(found->second);
  requests_.erase(found);
  byExpiry_.erase({request.expires, key});
  return request;
}

std::vector<SentRequest> SentRequests::TakeSentTo(const std::string& subject) {
  std::lock_guard lock(mutex_);
  std::vector<SentRequest> taken;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.subject == subject) {
      byExpiry_.erase({it->second.expires, it->first});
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
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    requests_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

size_t SentRequests::Size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void ReplyRoutes::Add(const std::string& requester, uint32_t messageId, std::string replySubject,
                      Clock::time_point expires) {
  std::lock_guard lock(mutex_);
  if (byOrder_.size() >= kMaxTrackedRequests) Erase(byOrder_.begin()->first);
  const uint64_t order = nextOrder_++;
  Key key{requester, messageId};
  routes_[key].push_back({order, std::move(replySubject), expires});
  byOrder_.emplace(order, std::move(key));
  byExpiry_.emplace(expires, order);
}

std::optional<std::string> ReplyRoutes::Take(const std::string& requester, uint32_t messageId) {
  std::lock_guard lock(mutex_);
  const auto found = routes_.find({requester, messageId});
  if (found == routes_.end()) return std::nullopt;
  const Route& first = found->second.front();
  std::string subject = first.subject;
  Erase(first.order);
  return subject;
}

void ReplyRoutes::Expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) Erase(byExpiry_.begin()->second);
}

size_t ReplyRoutes::Size() const {
  std::lock_guard lock(mutex_);
  return byOrder_.size();
}

void ReplyRoutes::Erase(uint64_t order) {
  const auto listed = byOrder_.find(order);
  if (listed == byOrder_.end()) return;
  const auto found = routes_.find(listed->second);
  byOrder_.erase(listed);
  if (found == routes_.end()) return;
  std::vector<Route>& list = found->second;
  // Routes of one key are few: as many as requests of the same names and id.
  const auto route =
      std::find_if(list.begin(), list.end(), [order](const Route& r) { return r.order == order; });
  if (route != list.end()) {
    byExpiry_.erase({route->expires, order});
    list.erase(route);
  }
  if (list.empty()) routes_.erase(found);
}

}  // namespace wtlipc_nats
