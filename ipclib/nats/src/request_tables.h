// What the library remembers about requests in flight: on the sending side
// the requests waiting for their reply on this process's inbox, on the
// receiving side where each request's reply has to go. Both forget an entry
// when its reply passes or its retention is over, and both are bounded. Every
// operation costs O(log n), expiry O(log n) per entry that goes, so that a
// flood of requests cannot make them the work of the library's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wtlipc_nats {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxTrackedRequests = 65536;

struct SentRequest {
  uint32_t nodeId = 0;  // the sending node, 0 when it is not ours
  std::string source;
  std::string destination;
  uint32_t messageId = 0;
  uint16_t type = 0;
  std::string subject;  // where it went
  Clock::time_point expires;
};

class SentRequests {
 public:
  // The entry's key, used as the last token of its reply subject.
  uint64_t Add(SentRequest request);
  std::optional<SentRequest> Take(uint64_t key);
  std::vector<SentRequest> TakeSentTo(const std::string& subject);
  void Expire(Clock::time_point now);
  size_t Size() const;

 private:
  using ExpiryIndex = std::set<std::pair<Clock::time_point, uint64_t>>;

  mutable std::mutex mutex_;
  std::map<uint64_t, SentRequest> requests_;  // keys grow: the first is the oldest
  ExpiryIndex byExpiry_;                      // (expires, key)
  uint64_t nextKey_ = 1;
};

class ReplyRoutes {
 public:
  void Add(const std::string& requester, uint32_t messageId, std::string replySubject,
           Clock::time_point expires);
  // The reply subject of the oldest request with these names and id.
  std::optional<std::string> Take(const std::string& requester, uint32_t messageId);
  void Expire(Clock::time_point now);
  size_t Size() const;

 private:
  struct Route {
    uint64_t order;
    std::string subject;
    Clock::time_point expires;
  };
  using Key = std::pair<std::string, uint32_t>;
  using RouteMap = std::map<Key, std::vector<Route>>;
  // Forgets the route of that order, wherever it is listed.
  void Erase(uint64_t order);

  mutable std::mutex mutex_;
  RouteMap routes_;
  std::map<uint64_t, Key> byOrder_;                            // oldest first
  std::set<std::pair<Clock::time_point, uint64_t>> byExpiry_;  // (expires, order)
  uint64_t nextOrder_ = 0;
};

}  // namespace wtlipc_nats
