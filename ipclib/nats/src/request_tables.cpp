/*
 * Holds two bounded tables, one of requests sent and one of routes for replies. Add returns the
 * key that later calls use, and an entry leaves when it is taken, when it expires, or when a full
 * table needs room. Each table keeps indexes beside its entries, and its Erase, called with the
 * lock held, removes an entry from all of them together.
 */
#include "request_tables.h"

namespace wtlipc_nats {

uint64_t SentRequests::Add(SentRequest request) {
  std::lock_guard lock(mutex_);
  // A full table gives up an entry for the new one, so a key can go missing before its expiry and
  // callers must expect an empty result.
  if (requests_.size() >= kMaxTrackedRequests) Erase(requests_.begin());
  const uint64_t key = nextKey_++;
  byExpiry_.emplace(request.expires, key);
  requests_.emplace(key, std::move(request));
  return key;
}

std::optional<SentRequest> SentRequests::Take(uint64_t key) {
  return TakeAnsweredBy(key, [](const SentRequest&) { return true; });
}

bool SentRequests::SetDigest(uint64_t key, const signing::Digest& digest) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(key);
  if (found == requests_.end()) return false;
  found->second.digest = digest;
  return true;
}

std::optional<SentRequest> SentRequests::Find(uint64_t key) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(key);
  if (found == requests_.end()) return std::nullopt;
  return found->second;
}

bool SentRequests::MarkUntrusted(uint64_t key) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(key);
  if (found == requests_.end()) return false;
  SentRequest& request = found->second;
  // Tested before the flag is set, so a second mark adds no second index entry. A request without
  // waitEnds is flagged but never comes up in TakeUntrustedDue.
  if (!request.untrustedReply && request.waitEnds) untrustedByWait_.emplace(*request.waitEnds, key);
  request.untrustedReply = true;
  return true;
}

std::vector<SentRequest> SentRequests::TakeUntrustedDue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<SentRequest> due;
  while (!untrustedByWait_.empty() && untrustedByWait_.begin()->first <= now) {
    const auto found = requests_.find(untrustedByWait_.begin()->second);
    if (found == requests_.end()) {
      untrustedByWait_.erase(untrustedByWait_.begin());
      continue;
    }
    due.push_back(Erase(found));
  }
  return due;
}

std::optional<SentRequest> SentRequests::TakeAnsweredBy(
    uint64_t key, const std::function<bool(const SentRequest&)>& answers) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(key);
  // The predicate runs with the lock held, so it must not call back into this table. When it says
  // no, the request stays for a later reply.
  if (found == requests_.end() || !answers(found->second)) return std::nullopt;
  return Erase(found);
}

std::vector<SentRequest> SentRequests::TakeSentTo(const std::string& subject) {
  std::lock_guard lock(mutex_);
  std::vector<SentRequest> taken;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.subject == subject) {
      // The iterator moves on before Erase makes the old position invalid.
      taken.push_back(Erase(it++));
    } else {
      ++it;
    }
  }
  return taken;
}

void SentRequests::Expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    const auto found = requests_.find(byExpiry_.begin()->second);
    if (found == requests_.end()) {
      byExpiry_.erase(byExpiry_.begin());
      continue;
    }
    Erase(found);
  }
}

size_t SentRequests::Size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

SentRequest SentRequests::Erase(Entries::iterator entry) {
  const uint64_t key = entry->first;
  SentRequest request = std::move(entry->second);
  requests_.erase(entry);
  // The index pairs are rebuilt from the request's own fields, so expires and waitEnds must not
  // change while it is held.
  byExpiry_.erase({request.expires, key});
  if (request.untrustedReply && request.waitEnds) untrustedByWait_.erase({*request.waitEnds, key});
  return request;
}

uint32_t ReplyRoutes::Add(ReplyRoute route) {
  std::lock_guard lock(mutex_);
  if (routes_.size() >= kMaxTrackedRequests) Erase(byOrder_.begin()->second);
  uint32_t localId = 0;
  do {
    // The id is the low 32 bits of the counter. When they come round to 0 that value is skipped,
    // and so is an id still held: with 1 in use the next is 2.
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
  // A wrong requester gets nothing and leaves the route in place for the right one.
  if (found == routes_.end() || found->second.route.requester != requester) return std::nullopt;
  // Erase reads expires from the entry after this move, so the move must leave that field intact.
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
  // Changes the held route itself under the lock, so change must not call back into this table.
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

// The id is passed by value because callers read it from byOrder_ or byExpiry_, whose element is
// destroyed here.
void ReplyRoutes::Erase(uint32_t localId) {
  const auto found = routes_.find(localId);
  if (found == routes_.end()) return;
  byExpiry_.erase({found->second.route.expires, localId});
  byOrder_.erase(found->second.order);
  routes_.erase(found);
}

}  // namespace wtlipc_nats
