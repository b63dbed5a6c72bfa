// Return codes of the networked messaging library: a synthesized Reply
// carries one of them when a request fails fast instead of waiting for its
// time-out. Every value from 0xFFFF0000 up is a failure of the messaging
// layer to the programs.
#pragma once

#include <cstdint>

namespace wtlipc_nats {

// Nobody serves the destination (the server reports no responders).
inline constexpr uint32_t kNoResponder = 0xFFFF0003;
// The connection to the server is down, or the request could not be sent.
inline constexpr uint32_t kNotConnected = 0xFFFF0004;
// The server refused the request for lack of permission on its subject.
inline constexpr uint32_t kNotPermitted = 0xFFFF0005;
// The destination name is malformed ("X::Y", an empty type or address).
inline constexpr uint32_t kBadDestination = 0xFFFF0006;
// A reply came that the addressed system did not sign (its key in the known
// systems file): it was not delivered, and the request ended.
inline constexpr uint32_t kUntrustedReply = 0xFFFF0007;

}  // namespace wtlipc_nats
