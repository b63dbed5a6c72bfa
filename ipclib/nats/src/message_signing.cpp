#include "message_signing.h"

#include <algorithm>

#include "subjects.h"

namespace wtlipc_nats {
namespace {

constexpr size_t kNonceSize = 16;
// The longest a request's own time-out keeps it valid.
constexpr int64_t kLongestValidityMs = int64_t{3600} * 1000;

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

std::string ReplyText(std::string_view subject, std::string_view nonce, std::string_view message) {
  std::string text = "talven-reply-1\n";
  text.append(subject);
  text += '\n';
  text.append(nonce);
  text += '\n';
  text.append(message);
  return text;
}

// Digits only, no more than fit.
std::optional<int64_t> Number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 15) return std::nullopt;
  int64_t number = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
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

}  // namespace

Headers MessageSigner::SignRequest(const RequestFields& fields, int64_t nowMs,
                                   std::string_view message, std::string& nonce) const {
  std::array<uint8_t, kNonceSize> random{};
  if (!signing::RandomBytes(random.data(), random.size())) return {};
  nonce = signing::Hex(random);
  const std::string signedAt = std::to_string(nowMs);
  const signing::Signature signature = key_->Sign(RequestText(fields, signedAt, nonce, message));
  return {{kKeyHeader, signing::Hex(key_->Public())},
          {kSignedAtHeader, signedAt},
          {kNonceHeader, nonce},
          {kSignatureHeader, signing::Hex(signature)}};
}

Headers MessageSigner::SignReply(std::string_view subject, std::string_view requestNonce,
                                 std::string_view message) const {
  const signing::Signature signature = key_->Sign(ReplyText(subject, requestNonce, message));
  return {{kKeyHeader, signing::Hex(key_->Public())}, {kSignatureHeader, signing::Hex(signature)}};
}

RequestVerifier::RequestVerifier(std::vector<signing::NamedKey> keys, uint32_t maxAgeMs,
                                 uint32_t skewMs, size_t maxNonces)
    : maxAgeMs_(maxAgeMs), skewMs_(skewMs), maxNonces_(maxNonces) {
  for (signing::NamedKey& key : keys) names_.emplace(key.key, std::move(key.name));
}

SignerCheck RequestVerifier::Check(const RequestFields& fields, const HeaderLookup& header,
                                   std::string_view message, int64_t nowMs) {
  SignerCheck check;
  if (!header(kSignatureHeader)) return check;  // Unsigned
  check.status = SignerStatus::BadSignature;
  const std::optional<Signed> signedBy = SignedBy(header);
  const std::optional<std::string> signedAtText = header(kSignedAtHeader);
  const std::optional<int64_t> signedAt = Number(signedAtText);
  std::optional<std::string> nonce = header(kNonceHeader);
  std::array<uint8_t, kNonceSize> nonceBytes{};
  if (!signedBy || !signedAt || !nonce ||
      !signing::FromHex(*nonce, nonceBytes.data(), nonceBytes.size())) {
    return check;
  }
  const auto known = names_.find(signedBy->key);
  if (known == names_.end()) {
    check.status = SignerStatus::UnknownKey;
    check.name = signing::Hex(signedBy->key);
    return check;
  }
  if (!signing::Verify(signedBy->key, RequestText(fields, *signedAtText, *nonce, message),
                       signedBy->signature)) {
    return check;
  }
  // Valid for as long as its sender waits, or the configured age without a
  // time-out; never signed in the future.
  const std::optional<int64_t> timeout = Number(std::string(fields.timeout));
  const int64_t validity =
      timeout && *timeout > 0 ? std::min(*timeout, kLongestValidityMs) : maxAgeMs_;
  const int64_t end = *signedAt + validity + skewMs_;
  // The signature holds: whoever it names did send it, once.
  check.name = known->second;
  check.status = SignerStatus::Expired;
  if (nowMs > end || *signedAt > nowMs + skewMs_) return check;
  std::lock_guard lock(lock_);
  while (!byEnd_.empty() && byEnd_.begin()->first < nowMs) {
    nonces_.erase(byEnd_.begin()->second);
    byEnd_.erase(byEnd_.begin());
  }
  if (nonces_.count(*nonce) != 0) {
    check.status = SignerStatus::Replayed;
    return check;
  }
  if (nonces_.size() >= maxNonces_) {
    check.status = SignerStatus::Busy;
    return check;
  }
  nonces_.insert(*nonce);
  byEnd_.emplace(end, *nonce);
  check.status = SignerStatus::Verified;
  check.nonce = std::move(*nonce);
  return check;
}

std::optional<std::string> RequestVerifier::SignerName(const RequestFields& fields,
                                                       const HeaderLookup& header,
                                                       std::string_view message) const {
  const std::optional<Signed> signedBy = SignedBy(header);
  const std::optional<std::string> signedAt = header(kSignedAtHeader);
  const std::optional<std::string> nonce = header(kNonceHeader);
  if (!signedBy || !signedAt || !nonce) return std::nullopt;
  const auto known = names_.find(signedBy->key);
  if (known == names_.end() ||
      !signing::Verify(signedBy->key, RequestText(fields, *signedAt, *nonce, message),
                       signedBy->signature)) {
    return std::nullopt;
  }
  return known->second;
}

ReplyVerifier::ReplyVerifier(const std::vector<signing::SystemKey>& systems) {
  for (const signing::SystemKey& system : systems) {
    for (const std::string& name : system.names) {
      if (const std::optional<NetworkAddress> address = ParseAddress(name)) {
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
                          std::string_view requestNonce, const HeaderLookup& header,
                          std::string_view message) const {
  const std::optional<Signed> signedBy = SignedBy(header);
  if (!signedBy) return false;
  bool bound = false;
  for (const std::string& name : system) {
    const auto [first, last] = keys_.equal_range(name);
    bound = bound || std::any_of(first, last,
                                 [&](const auto& entry) { return entry.second == signedBy->key; });
  }
  return bound && signing::Verify(signedBy->key, ReplyText(subject, requestNonce, message),
                                  signedBy->signature);
}

}  // namespace wtlipc_nats
