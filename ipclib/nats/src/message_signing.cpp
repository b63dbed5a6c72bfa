/*
 * Signs requests and replies and checks the signatures of those received. Signer and verifier each
 * build the same text from the message and its fields, so a difference between the two sides fails
 * the check. Verify judges a request's signature and age without changing anything; Claim then
 * takes its nonce, so that a later copy is reported as replayed. A reply has no nonce or time of
 * its own and is tied to its request by the digest. Nonces are locked per key, but the key tables
 * are read without a lock and must not change after construction.
 */
#include "message_signing.h"

#include <algorithm>

#include "platform/parse_number.h"
#include "subjects.h"

namespace wtlipc_nats {
namespace {

constexpr size_t kNonceSize = std::tuple_size_v<Nonce>;

// Each field ends with a newline, so none may contain one; the message comes last because it may
// hold any bytes. The first line differs from that of ReplyText, so a signature over one kind does
// not fit the other.
std::string RequestText(const RequestFields& fields, std::string_view signedAt,
                        std::string_view nonce, std::string_view message) {
  std::string text = "talven-request-1\n";
  for (const std::string_view field :
       {fields.subject, fields.reply, signedAt, fields.deadline, fields.timeout, nonce}) {
    text.append(field);
    text += '\n';
  }
  text.append(message);
  return text;
}

std::string ReplyText(std::string_view subject, const signing::Digest& request,
                      std::string_view message) {
  std::string text = "talven-reply-2\n";
  text.append(subject);
  text += '\n';
  text += signing::Hex(request);
  text += '\n';
  text.append(message);
  return text;
}

// Digits only, no more than fit.
std::optional<int64_t> Number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return platform::ParseNumber<int64_t>(*text, 0, kMaxHeaderNumber);
}

// The signer's key and the signature, when both are well-formed.
struct Signed {
  signing::PublicKey key;
  signing::Signature signature;
};
std::optional<Signed> SignedBy(const HeaderLookup& header) {
  const std::optional<std::string> key = header(kKeyHeader);
  const std::optional<std::string> signature = header(kSignatureHeader);
  if (!key || !signature) return std::nullopt;
  Signed result{};
  if (!signing::FromHex(*key, result.key.data(), result.key.size()) ||
      !signing::FromHex(*signature, result.signature.data(), result.signature.size())) {
    return std::nullopt;
  }
  return result;
}

// "LEN:BYTES,": no text in one part can pass for another part's.
void AppendPart(std::string& text, std::string_view part) {
  // The parts "a" and "bc" give "1:a,2:bc,", while "ab" and "c" give "2:ab,1:c,", although the
  // joined bytes are equal.
  text += std::to_string(part.size());
  text += ':';
  text.append(part);
  text += ',';
}

}  // namespace

signing::Digest RequestDigest(std::string_view subject, std::string_view reply, Headers headers,
                              std::string_view message) {
  // Headers without the prefix do not count, so they may be added or changed on the way without
  // changing the digest. The list is a copy; the caller's stays as it was.
  std::erase_if(headers,
                [](const auto& header) { return !header.first.starts_with(kOwnHeaderPrefix); });
  // By name, each name's values in the order they came.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "talven-request-digest-2\n";
  AppendPart(text, subject);
  AppendPart(text, reply);
  AppendPart(text, std::to_string(headers.size()));
  for (const auto& [name, value] : headers) {
    AppendPart(text, name);
    AppendPart(text, value);
  }
  AppendPart(text, message);
  return signing::Sha256(text);
}

bool HasControlBytes(const Headers& headers) {
  const auto control = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      // char may be signed: without the cast, a UTF-8 byte such as 0xC3 would be negative and
      // count as a control byte.
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7f;
    });
  };
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return header.first.starts_with(kOwnHeaderPrefix) &&
           (control(header.first) || control(header.second));
  });
}

Headers MessageSigner::SignRequest(const RequestFields& fields, int64_t nowMs,
                                   std::string_view message, std::string& nonce) const {
  std::array<uint8_t, kNonceSize> random{};
  // Without random bytes the result is empty and `nonce` keeps its old value, so the caller must
  // check for that before it sends.
  if (!signing::RandomBytes(random.data(), random.size())) return {};
  nonce = signing::Hex(random);
  // The same text is signed and sent, because Verify rebuilds the signed text from the header as
  // it came, not from the parsed number.
  const std::string signedAt = std::to_string(nowMs);
  const signing::Signature signature = key_->Sign(RequestText(fields, signedAt, nonce, message));
  return {{kKeyHeader, signing::Hex(key_->Public())},
          {kSignedAtHeader, signedAt},
          {kNonceHeader, nonce},
          {kSignatureHeader, signing::Hex(signature)}};
}

Headers MessageSigner::SignReply(std::string_view subject, const signing::Digest& request,
                                 std::string_view message) const {
  const signing::Signature signature = key_->Sign(ReplyText(subject, request, message));
  return {{kKeyHeader, signing::Hex(key_->Public())}, {kSignatureHeader, signing::Hex(signature)}};
}

SignerStatus NonceTable::Take(const Nonce& nonce, int64_t validUntilMs, int64_t nowMs) {
  const auto byNonce = [](const Held& held, const Nonce& value) { return held.nonce < value; };
  auto at = std::lower_bound(held_.begin(), held_.end(), nonce, byNonce);
  if (at != held_.end() && at->nonce == nonce) {
    // A nonce held until 5000 is still replayed at 5000 and can be taken anew at 5001. Holds and
    // the sweep below use the same limit.
    if (at->validUntilMs >= nowMs) return WTLIPC_SIGNER_REPLAYED;
    // What took it once is no longer valid: a new request of the same key.
    at->validUntilMs = validUntilMs;
    return WTLIPC_SIGNER_VERIFIED;
  }
  if (held_.size() >= bound_) {
    // Expired nonces are swept only when the table is full. If none can go, the request is refused
    // as busy, because dropping a nonce that is still valid would let copies of its request pass.
    std::erase_if(held_, [nowMs](const Held& held) { return held.validUntilMs < nowMs; });
    if (held_.size() >= bound_) return WTLIPC_SIGNER_BUSY;
    if (held_.capacity() > 4 * held_.size() + 64) held_.shrink_to_fit();
    // The erase and the shrink invalidate `at`. Inserting at the place found anew keeps the order
    // the binary searches need.
    at = std::lower_bound(held_.begin(), held_.end(), nonce, byNonce);
  }
  held_.insert(at, Held{nonce, validUntilMs});
  return WTLIPC_SIGNER_VERIFIED;
}

bool NonceTable::Holds(const Nonce& nonce, int64_t nowMs) const {
  const auto byNonce = [](const Held& held, const Nonce& value) { return held.nonce < value; };
  const auto at = std::lower_bound(held_.begin(), held_.end(), nonce, byNonce);
  return at != held_.end() && at->nonce == nonce && at->validUntilMs >= nowMs;
}

RequestVerifier::RequestVerifier(std::vector<signing::NamedKey> keys,
                                 const VerifierSettings& settings)
    : settings_(settings) {
  for (signing::NamedKey& key : keys) {
    // A key listed twice keeps its first name. The nonce bound is per key, so one busy signer
    // cannot use up another's room.
    keys_.try_emplace(key.key, std::move(key.name), settings.noncesPerKey);
  }
}

SignerCheck RequestVerifier::Verify(const RequestFields& fields, const HeaderLookup& header,
                                    std::string_view message, int64_t nowMs) const {
  SignerCheck check;
  if (!header(kSignatureHeader)) return check;  // Unsigned
  // Set ahead of the checks it stands for, so that an early return already carries it; missing or
  // malformed headers count as a bad signature too.
  check.status = WTLIPC_SIGNER_BAD_SIGNATURE;
  const std::optional<Signed> signedBy = SignedBy(header);
  const std::optional<std::string> signedAtText = header(kSignedAtHeader);
  const std::optional<int64_t> signedAt = Number(signedAtText);
  const std::optional<std::string> nonce = header(kNonceHeader);
  if (!signedBy || !signedAt || !nonce ||
      !signing::FromHex(*nonce, check.claim.nonce.data(), check.claim.nonce.size())) {
    return check;
  }
  const auto known = keys_.find(signedBy->key);
  // No signature has been checked yet: the name returned here is just the key in hex, as the
  // header claims it.
  if (known == keys_.end()) {
    check.status = WTLIPC_SIGNER_UNKNOWN_KEY;
    check.name = signing::Hex(signedBy->key);
    return check;
  }
  if (!signing::Verify(signedBy->key, RequestText(fields, *signedAtText, *nonce, message),
                       signedBy->signature)) {
    return check;
  }
  // Valid for as long as its sender waits, or the configured age without a
  // time-out, whichever is shorter (a sender cannot make its nonce be held
  // longer); never signed in the future.
  const std::optional<int64_t> timeout = Number(std::string(fields.timeout));
  // With maxAgeMs 60000, a time-out of 15000 gives 15000, one of 90000 gives 60000, and a missing
  // or zero one gives 60000.
  const int64_t validity = timeout && *timeout > 0 ? std::min<int64_t>(*timeout, settings_.maxAgeMs)
                                                   : int64_t{settings_.maxAgeMs};
  // The signature holds: whoever it names did send it, once.
  check.name = known->second.name;
  check.claim.key = signedBy->key;
  check.claim.validUntilMs = *signedAt + validity + settings_.skewMs;
  check.status = WTLIPC_SIGNER_EXPIRED;
  // Signed at 100000 with validity 15000 and skew 1000, it holds until 116000. It is expired at
  // 116001, and also at 98999, when its signing time lies too far ahead.
  if (nowMs > check.claim.validUntilMs || *signedAt > nowMs + settings_.skewMs) return check;
  // A process before this one may have taken it: its nonces are gone.
  check.status = WTLIPC_SIGNER_BEFORE_START;
  // The skew is added because the sender's clock may run ahead. With a start at 50000 and skew
  // 1000, a request signed at 50999 may date from before the start and is refused; one signed at
  // 51000 passes.
  if (*signedAt < settings_.startedAtMs + settings_.skewMs) return check;
  check.status = WTLIPC_SIGNER_VERIFIED;
  return check;
}

// May run well after Verify filled the check, so the time is compared again. Any status but
// verified is returned unchanged.
SignerStatus RequestVerifier::Claim(SignerCheck& check, int64_t nowMs) {
  if (check.status != WTLIPC_SIGNER_VERIFIED || check.claim.taken) return check.status;
  // Set before the outcome is known, so a second call returns the first result instead of finding
  // its own nonce replayed. The check itself is not locked: two threads must not claim the same
  // one at once.
  check.claim.taken = true;
  const auto known = keys_.find(check.claim.key);
  if (known == keys_.end()) {
    check.status = WTLIPC_SIGNER_UNKNOWN_KEY;
  } else if (nowMs > check.claim.validUntilMs) {
    // Copies of it are no longer checked against the nonces held.
    check.status = WTLIPC_SIGNER_EXPIRED;
  } else {
    std::lock_guard lock(known->second.lock);
    check.status = known->second.nonces.Take(check.claim.nonce, check.claim.validUntilMs, nowMs);
  }
  return check.status;
}

SignerCheck RequestVerifier::Check(const RequestFields& fields, const HeaderLookup& header,
                                   std::string_view message, int64_t nowMs) {
  SignerCheck check = Verify(fields, header, message, nowMs);
  // Claim writes its result into `check`, so its return value is not needed here.
  Claim(check, nowMs);
  return check;
}

size_t RequestVerifier::Held(const signing::PublicKey& key) const {
  const auto known = keys_.find(key);
  if (known == keys_.end()) return 0;
  std::lock_guard lock(known->second.lock);
  return known->second.nonces.Size();
}

std::optional<std::string> RequestVerifier::SignerName(const RequestFields& fields,
                                                       const HeaderLookup& header,
                                                       std::string_view message,
                                                       int64_t nowMs) const {
  // The cheap bounds first, with the longest validity a request can have:
  // a flood of old copies costs no signature check each.
  const std::optional<int64_t> signedAt = Number(header(kSignedAtHeader));
  if (!signedAt || nowMs > *signedAt + settings_.maxAgeMs + settings_.skewMs ||
      *signedAt > nowMs + settings_.skewMs ||
      *signedAt < settings_.startedAtMs + settings_.skewMs) {
    return std::nullopt;
  }
  const SignerCheck check = Verify(fields, header, message, nowMs);
  if (check.status != WTLIPC_SIGNER_VERIFIED) return std::nullopt;
  // A copy of a request already taken is not the signer's own.
  const Known& known = keys_.at(check.claim.key);
  std::lock_guard lock(known.lock);
  if (known.nonces.Holds(check.claim.nonce, nowMs)) return std::nullopt;
  return check.name;
}

ReplyVerifier::ReplyVerifier(const std::vector<signing::SystemKey>& systems) {
  for (const signing::SystemKey& system : systems) {
    for (const std::string& name : system.names) {
      if (const std::optional<NetworkAddress> address = ParseAddress(name)) {
        // An address is stored only as type::address, so the names given to Check must have the
        // same form to match.
        keys_.emplace(address->type + "::" + address->address, system.key);
        continue;
      }
      // A bare name: the system's own name, and its TCP address.
      keys_.emplace(name, system.key);
      const NetworkAddress tcp = NormalizedAddress("TCP", name);
      keys_.emplace(tcp.type + "::" + tcp.address, system.key);
    }
  }
}

bool ReplyVerifier::Check(const std::vector<std::string>& system, std::string_view subject,
                          const signing::Digest& request, const HeaderLookup& header,
                          std::string_view message) const {
  const std::optional<Signed> signedBy = SignedBy(header);
  if (!signedBy) return false;
  bool bound = false;
  // One name bound to the signing key is enough, and an empty list binds none. The key in the
  // header proves nothing by itself, since a sender can put its own there; the signature is
  // verified only once the key is bound to the system.
  for (const std::string& name : system) {
    const auto [first, last] = keys_.equal_range(name);
    bound = bound || std::any_of(first, last,
                                 [&](const auto& entry) { return entry.second == signedBy->key; });
  }
  return bound &&
         signing::Verify(signedBy->key, ReplyText(subject, request, message), signedBy->signature);
}

}  // namespace wtlipc_nats
