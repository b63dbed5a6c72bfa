// What the library remembers about requests in flight: on the sending side
// the requests waiting for their reply on this process's inbox, on the
// receiving side where each request's reply has to go. Both forget an entry
// when its reply passes or its retention is over, and both are bounded. Every
// operation costs O(log n), expiry O(log n) per entry that goes, so that a
// flood of requests cannot make them the work of the library's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "message_signing.h"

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
  // When its sender stops waiting, if the sender said.
  std::optional<Clock::time_point> waitEnds;
  // For the check of a signed reply: the digest of the request as sent, and
  // the names the addressed system has in the known systems file.
  signing::Digest digest{};
  std::vector<std::string> system;
  // A reply came that was not the addressed system's: should no real one
  // come, the request ends with that reason rather than a plain time-out.
  bool untrustedReply = false;
};

class SentRequests {
 public:
  // The entry's key, used as the last token of its reply subject.
  uint64_t Add(SentRequest request);
  std::optional<SentRequest> Take(uint64_t key);
  // Records the digest of the request as sent; false when it is gone.
  bool SetDigest(uint64_t key, const signing::Digest& digest);
  // A copy of the entry, when it is still there.
  std::optional<SentRequest> Find(uint64_t key) const;
  // Notes that an untrusted reply came for it; false when it is gone.
  bool MarkUntrusted(uint64_t key);
  // Takes the entries that had an untrusted reply and whose sender stops
  // waiting by `now`.
  std::vector<SentRequest> TakeUntrustedDue(Clock::time_point now);
  // Takes the entry only when `answers` says the reply is its own; a reply
  // that is not leaves the request waiting for the real one.
  std::optional<SentRequest> TakeAnsweredBy(uint64_t key,
                                            const std::function<bool(const SentRequest&)>& answers);
  std::vector<SentRequest> TakeSentTo(const std::string& subject);
  void Expire(Clock::time_point now);
  size_t Size() const;

 private:
  using ExpiryIndex = std::set<std::pair<Clock::time_point, uint64_t>>;
  using Entries = std::map<uint64_t, SentRequest>;

  // Removes the entry from the table and its indexes; returns it.
  SentRequest Erase(Entries::iterator entry);

  mutable std::mutex mutex_;
  Entries requests_;             // keys grow: the first is the oldest
  ExpiryIndex byExpiry_;         // (expires, key)
  ExpiryIndex untrustedByWait_;  // (waitEnds, key) of those with an untrusted reply
  uint64_t nextKey_ = 1;
};

// When the sender of a request stops waiting: milliseconds since 1970 on its
// clock, and the time-out that began the wait.
struct SenderDeadline {
  int64_t atMs = 0;
  uint32_t timeoutMs = 0;
  bool operator==(const SenderDeadline&) const = default;
};

// Where the reply to a request this process received goes. The request
// reaches its node under an id of this process's own, unique among the routes
// held, so that requests of two senders with the same node name and message
// id can never take each other's way back; the reply carries the id back and
// leaves with the sender's own again.
struct ReplyRoute {
  std::string requester;   // the request's source: the reply's destination
  uint32_t messageId = 0;  // the sender's id
  std::string subject;     // the request's reply subject
  Clock::time_point expires;
  std::optional<SenderDeadline> deadline;  // if its sender said
  SignerCheck signer;                      // who signed it, if anyone
  signing::Digest request{};               // its digest, which the reply's signature covers
};

class ReplyRoutes {
 public:
  // The id the request carries while it is here; never 0.
  uint32_t Add(ReplyRoute route);
  // The route, when it is held for `requester`; a reply naming another
  // leaves it for the real one.
  std::optional<ReplyRoute> Take(uint32_t localId, std::string_view requester);
  // A copy of a route still held.
  std::optional<ReplyRoute> Find(uint32_t localId) const;
  // `change` applied to the signer of a route still held, under the table's
  // lock; false when it is gone.
  bool UpdateSigner(uint32_t localId, const std::function<void(SignerCheck&)>& change);
  void Expire(Clock::time_point now);
  size_t Size() const;

 private:
  struct Held {
    ReplyRoute route;
    uint64_t order;
  };
  void Erase(uint32_t localId);

  mutable std::mutex mutex_;
  std::map<uint32_t, Held> routes_;
  // Ids are handed out in turn; with at most kMaxTrackedRequests held (the
  // oldest goes first), the next one is free long before it comes round.
  std::map<uint64_t, uint32_t> byOrder_;                       // oldest first
  std::set<std::pair<Clock::time_point, uint32_t>> byExpiry_;  // (expires, id)
  uint64_t nextOrder_ = 0;
};

}  // namespace wtlipc_nats
