#include "request_tables.h"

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
  return TakeAnsweredBy(key, [](const SentRequest&) { return true; });
}

bool SentRequests::SetNonce(uint64_t key, const std::string& nonce) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(key);
  if (found == requests_.end()) return false;
  found->second.nonce = nonce;
  return true;
}

std::optional<SentRequest> SentRequests::TakeAnsweredBy(
    uint64_t key, const std::function<bool(const SentRequest&)>& answers) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(key);
  if (found == requests_.end() || !answers(found->second)) return std::nullopt;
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

uint32_t ReplyRoutes::Add(ReplyRoute route) {
  std::lock_guard lock(mutex_);
  if (routes_.size() >= kMaxTrackedRequests) Erase(byOrder_.begin()->second);
  uint32_t localId = 0;
  do {
    localId = static_cast<uint32_t>(++nextOrder_);
  } while (localId == 0 || routes_.count(localId) != 0);
  byOrder_.emplace(nextOrder_, localId);
  byExpiry_.emplace(route.expires, localId);
  routes_.emplace(localId, Held{std::move(route), nextOrder_});
  return localId;
}

std::optional<ReplyRoute> ReplyRoutes::Take(uint32_t localId, std::string_view requester) {
  std::lock_guard lock(mutex_);
  const auto found = routes_.find(localId);
  if (found == routes_.end() || found->second.route.requester != requester) return std::nullopt;
  ReplyRoute route = std::move(found->second.route);
  Erase(localId);
  return route;
}

std::optional<ReplyRoute> ReplyRoutes::Find(uint32_t localId) const {
  std::lock_guard lock(mutex_);
  const auto found = routes_.find(localId);
  if (found == routes_.end()) return std::nullopt;
  return found->second.route;
}

bool ReplyRoutes::UpdateSigner(uint32_t localId, const std::function<void(SignerCheck&)>& change) {
  std::lock_guard lock(mutex_);
  const auto found = routes_.find(localId);
  if (found == routes_.end()) return false;
  change(found->second.route.signer);
  return true;
}

void ReplyRoutes::Expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) Erase(byExpiry_.begin()->second);
}

size_t ReplyRoutes::Size() const {
  std::lock_guard lock(mutex_);
  return routes_.size();
}

void ReplyRoutes::Erase(uint32_t localId) {
  const auto found = routes_.find(localId);
  if (found == routes_.end()) return;
  byExpiry_.erase({found->second.route.expires, localId});
  byOrder_.erase(found->second.order);
  routes_.erase(found);
}

}  // namespace wtlipc_nats
