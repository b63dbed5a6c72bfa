// Signed requests and replies. A process with a key signs every request it
// sends and every reply it gives; a process that knows its peers' keys
// checks them. What is signed (all of it text, one field a line, then the
// message bytes):
//   request: "talven-request-1", subject, reply subject, signing time (ms
//            since 1970), the deadline and time-out headers as sent (empty
//            when absent), nonce; then the message
//   reply:   "talven-reply-2", subject, the digest of the request it answers
//            (64 hex digits); then the message
// so that neither can be altered, sent elsewhere, or answer another request.
// The digest of a request is SHA-256 over "talven-request-digest-2", a line
// feed, then as netstrings ("LEN:BYTES,", LEN in decimal) the subject, the
// reply subject, the number of Talven-* headers, the name and value of each
// in byte order of NAME (each name's values in the order they came), and the
// message: for a signed request all it signed and its signature, for an
// unsigned one all that could tell it; no header value can pass for other
// headers. The receiver takes it from the request as received, the sender
// from what it sent, and no reply to a request another made (a copy, a
// status request with the same id) passes as its own. A received request
// with a byte below 0x20 or 0x7f in a Talven-* header's name or value is
// dropped.
#pragma once

#include <array>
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

#include "messaging/ipc_abi.h"
#include "signing/signing.h"
#include "talven_headers.h"

namespace wtlipc_nats {

// A number in a header (a time, a deadline) is at most 15 decimal digits.
inline constexpr int64_t kMaxHeaderNumber = 999'999'999'999'999;

using Headers = std::vector<std::pair<std::string, std::string>>;
// A received header's value; nothing when absent.
using HeaderLookup = std::function<std::optional<std::string>(const char* name)>;

// What the check of a received request found (WtlipcRequestSigner).
using SignerStatus = WtlipcSignerFinding;

using Nonce = std::array<uint8_t, 16>;

// What taking a verified request's nonce needs.
struct NonceClaim {
  signing::PublicKey key{};
  Nonce nonce{};
  int64_t validUntilMs = 0;  // no copy is valid after this
  bool taken = false;        // claimed already: `status` is the claim's finding
};

struct SignerCheck {
  SignerStatus status = WTLIPC_SIGNER_UNSIGNED;
  // Verified, Expired, Replayed, Busy, BeforeStart: the key's name; UnknownKey: in hex
  std::string name;
  NonceClaim claim;  // for a request whose signature holds
};

// The fields of a request that the signature covers besides the message.
struct RequestFields {
  std::string_view subject;
  std::string_view reply;
  std::string_view deadline;  // the deadline header as sent, or empty
  std::string_view timeout;   // the time-out header as sent, or empty
};

// The digest of a request (above): `headers` are all it carried, in any
// order; only the Talven-* ones count.
signing::Digest RequestDigest(std::string_view subject, std::string_view reply, Headers headers,
                              std::string_view message);

// Whether a Talven-* header's name or value holds a control byte (below 0x20,
// or 0x7f), which no sender of ours writes.
bool HasControlBytes(const Headers& headers);

// This process's key.
class MessageSigner {
 public:
  explicit MessageSigner(std::shared_ptr<const signing::PrivateKey> key) : key_(std::move(key)) {}
  // The headers a request carries; `nonce` receives its nonce.
  Headers SignRequest(const RequestFields& fields, int64_t nowMs, std::string_view message,
                      std::string& nonce) const;
  Headers SignReply(std::string_view subject, const signing::Digest& request,
                    std::string_view message) const;

 private:
  std::shared_ptr<const signing::PrivateKey> key_;
};

// The nonces of one key's requests still valid held at once, by default: beyond
// that a request of that key cannot be shown to be new, and is refused as
// Busy. Other keys are not affected.
inline constexpr uint32_t kNoncesPerKey = 4096;

struct VerifierSettings {
  // How long a request stays valid: its own time-out may shorten this,
  // never lengthen it.
  uint32_t maxAgeMs = 60000;
  // How far clocks may differ.
  uint32_t skewMs = 1000;
  size_t noncesPerKey = kNoncesPerKey;
  // When this process started (ms since 1970): a request signed before it
  // plus the skew may have been taken by a process before it, whose nonces
  // are gone.
  int64_t startedAtMs = 0;
};

// The nonces one key's requests took, until their validity ends: 24 bytes
// each, sorted by nonce; expired ones go when the table is full.
class NonceTable {
 public:
  explicit NonceTable(size_t bound) : bound_(bound) {}
  // Verified when taken now; Replayed, or Busy when full of valid ones.
  SignerStatus Take(const Nonce& nonce, int64_t validUntilMs, int64_t nowMs);
  // Whether a request with `nonce` still valid took it.
  bool Holds(const Nonce& nonce, int64_t nowMs) const;
  size_t Size() const { return held_.size(); }

 private:
  struct Held {
    Nonce nonce;
    int64_t validUntilMs;
  };
  const size_t bound_;
  std::vector<Held> held_;
};

// The keys whose requests this system names, and the nonces each has taken.
// A request is verified (signature and validity) and then claimed (its nonce
// taken), so that a request refused for other reasons takes none.
class RequestVerifier {
 public:
  RequestVerifier(std::vector<signing::NamedKey> keys, const VerifierSettings& settings);
  // Signature and validity; takes no nonce: Verified means the nonce is
  // still to be claimed.
  SignerCheck Verify(const RequestFields& fields, const HeaderLookup& header,
                     std::string_view message, int64_t nowMs) const;
  // Takes the nonce of a request Verify found Verified, once; `check` then
  // holds the finding (Verified, Replayed, Busy, or Expired when its validity
  // ended before). Any other check is left as it is.
  SignerStatus Claim(SignerCheck& check, int64_t nowMs);
  // Both at once.
  SignerCheck Check(const RequestFields& fields, const HeaderLookup& header,
                    std::string_view message, int64_t nowMs);
  // The nonces `key` holds now (0 for a key not known).
  size_t Held(const signing::PublicKey& key) const;
  // The name of the known key whose request this is, when it would be
  // verified now and its nonce is not held yet; takes no nonce. A stale copy,
  // one from before the start or one signed too far ahead costs no signature
  // check.
  std::optional<std::string> SignerName(const RequestFields& fields, const HeaderLookup& header,
                                        std::string_view message, int64_t nowMs) const;

 private:
  struct Known {
    explicit Known(std::string keyName, size_t bound) : name(std::move(keyName)), nonces(bound) {}
    const std::string name;
    mutable std::mutex lock;
    NonceTable nonces;
  };
  const VerifierSettings settings_;
  std::map<signing::PublicKey, Known> keys_;
};

// The keys of the systems this process sends to: a reply counts only when
// the system the request was addressed to signed it.
class ReplyVerifier {
 public:
  explicit ReplyVerifier(const std::vector<signing::SystemKey>& systems);
  // `system`: the addressed system as names in the known systems file go
  // (its name for a request on this system, else "TYPE::ADDRESS").
  // `request`: the digest of the request the reply is to answer.
  bool Check(const std::vector<std::string>& system, std::string_view subject,
             const signing::Digest& request, const HeaderLookup& header,
             std::string_view message) const;

 private:
  std::multimap<std::string, signing::PublicKey> keys_;
};

}  // namespace wtlipc_nats
