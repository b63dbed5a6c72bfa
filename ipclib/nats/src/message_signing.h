// Signed requests and replies. A process with a key signs every request it
// sends and every reply it gives; a process that knows its peers' keys
// checks them. What is signed (all of it text, one field a line, then the
// message bytes):
//   request: "talven-request-1", subject, reply subject, signing time (ms
//            since 1970), the deadline and time-out headers as sent (empty
//            when absent), nonce; then the message
//   reply:   "talven-reply-1", subject, the request's nonce (empty when it
//            had none); then the message
// so that neither can be altered, sent elsewhere, or answer another request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signing/signing.h"

namespace wtlipc_nats {

inline constexpr const char* kKeyHeader = "Talven-Key";
inline constexpr const char* kSignedAtHeader = "Talven-Signed-At";
inline constexpr const char* kNonceHeader = "Talven-Nonce";
inline constexpr const char* kSignatureHeader = "Talven-Signature";

using Headers = std::vector<std::pair<std::string, std::string>>;
// A received header's value; nothing when absent.
using HeaderLookup = std::function<std::optional<std::string>(const char* name)>;

// What the check of a received request found; the values are those of
// WtlipcRequestSigner.
enum class SignerStatus : uint32_t {
  Verified = 0,      // signed by a key this system knows, whose name is given
  Unsigned = 1,      // no signature
  UnknownKey = 2,    // signed, by a key this system does not know
  BadSignature = 3,  // the signature does not match: altered, or malformed
  Expired = 4,       // signed too long ago, or in the future
  Replayed = 5,      // a copy of a request already taken
  Unknown = 6,       // no such request (its way back is gone)
  Busy = 7,          // too many requests still valid to tell a copy from a new one
};

struct SignerCheck {
  SignerStatus status = SignerStatus::Unsigned;
  std::string name;   // Verified, Expired, Replayed, Busy: the key's name; UnknownKey: in hex
  std::string nonce;  // the request's nonce, for its reply
};

// The fields of a request that the signature covers besides the message.
struct RequestFields {
  std::string_view subject;
  std::string_view reply;
  std::string_view deadline;  // the deadline header as sent, or empty
  std::string_view timeout;   // the time-out header as sent, or empty
};

// This process's key.
class MessageSigner {
 public:
  explicit MessageSigner(std::shared_ptr<const signing::PrivateKey> key) : key_(std::move(key)) {}
  // The headers a request carries; `nonce` receives its nonce.
  Headers SignRequest(const RequestFields& fields, int64_t nowMs, std::string_view message,
                      std::string& nonce) const;
  Headers SignReply(std::string_view subject, std::string_view requestNonce,
                    std::string_view message) const;

 private:
  std::shared_ptr<const signing::PrivateKey> key_;
};

// The nonces of requests still valid held at once, at most: beyond that a
// request cannot be shown to be new, and is refused as Busy.
inline constexpr size_t kMaxNonces = 262144;

// The keys whose requests this system names, and the nonces it has taken.
class RequestVerifier {
 public:
  // `maxAgeMs`: how long a request without a time-out stays valid;
  // `skewMs`: how far clocks may differ.
  RequestVerifier(std::vector<signing::NamedKey> keys, uint32_t maxAgeMs, uint32_t skewMs,
                  size_t maxNonces = kMaxNonces);
  SignerCheck Check(const RequestFields& fields, const HeaderLookup& header,
                    std::string_view message, int64_t nowMs);
  // The name of the known key whose signature the request carries, when it
  // holds; looks at neither time nor nonce, and takes no nonce (Check does).
  std::optional<std::string> SignerName(const RequestFields& fields, const HeaderLookup& header,
                                        std::string_view message) const;

 private:
  std::map<signing::PublicKey, std::string> names_;
  const uint32_t maxAgeMs_;
  const uint32_t skewMs_;
  const size_t maxNonces_;
  std::mutex lock_;
  // Nonces taken, until their request's validity ends: (end, nonce).
  std::set<std::pair<int64_t, std::string>> byEnd_;
  std::set<std::string> nonces_;
};

// The keys of the systems this process sends to: a reply counts only when
// the system the request was addressed to signed it.
class ReplyVerifier {
 public:
  explicit ReplyVerifier(const std::vector<signing::SystemKey>& systems);
  // `system`: the addressed system as names in the known systems file go
  // (its name for a request on this system, else "TYPE::ADDRESS").
  bool Check(const std::vector<std::string>& system, std::string_view subject,
             std::string_view requestNonce, const HeaderLookup& header,
             std::string_view message) const;

 private:
  std::multimap<std::string, signing::PublicKey> keys_;
};

}  // namespace wtlipc_nats
