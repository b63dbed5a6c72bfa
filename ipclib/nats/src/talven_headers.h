// The NATS headers our library writes on a message. Every one begins with
// kOwnHeaderPrefix: the request digest covers all headers so named, and a
// received one with a control byte in it is dropped (message_signing.h).
#pragma once

#include <string_view>

namespace wtlipc_nats {

inline constexpr std::string_view kOwnHeaderPrefix = "Talven-";

// When the sender of a request stops waiting for its reply: milliseconds
// since 1970 on the sender's clock, and the time-out that began it. Peers
// that do not know them ignore them.
inline constexpr const char* kDeadlineHeader = "Talven-Deadline";
inline constexpr const char* kTimeoutHeader = "Talven-Timeout";

// A signed request's or reply's key, signing time, nonce and signature.
inline constexpr const char* kKeyHeader = "Talven-Key";
inline constexpr const char* kSignedAtHeader = "Talven-Signed-At";
inline constexpr const char* kNonceHeader = "Talven-Nonce";
inline constexpr const char* kSignatureHeader = "Talven-Signature";

}  // namespace wtlipc_nats
