// How node names map onto NATS subjects. Every name component becomes one
// subject token through an injective escaping, so no two names share a
// subject whatever characters they hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wtlipc_nats {

// One subject token for any byte string: a leading '_', then [A-Za-z0-9-]
// unchanged and every other byte (also '_') as '_' and two upper-case hex
// digits. The empty string becomes "_".
std::string EscapeToken(std::string_view text);
// The inverse of EscapeToken; empty for a text EscapeToken never produces.
std::optional<std::string> UnescapeToken(std::string_view token);

// A network address TYPE::ADDRESS as every part of the system compares it
// (messaging/network_address.h): the type in upper case, TCP addresses (host
// names) lower-cased, everything else unchanged.
struct NetworkAddress {
  std::string type;
  std::string address;
};
NetworkAddress NormalizedAddress(std::string_view type, std::string_view address);
// A TCP loopback address (localhost, 127.0.0.0/8, ::1): the local system.
bool IsLoopback(const NetworkAddress& address);

// A destination name split: a bare node name, or TYPE::ADDRESS::NODE (the
// type up to the first "::", the node after the last one, the address in
// between). Empty when a qualified name lacks its type or address.
struct Destination {
  bool qualified = false;
  NetworkAddress at;
  std::string node;
};
std::optional<Destination> ParseDestination(std::string_view name);

// A destination name as tables compare it (the [timeouts] keys): its
// address normalized, its node unchanged; a name ParseDestination refuses
// stays as it is.
std::string DestinationKey(std::string_view name);

// Parses "TYPE::ADDRESS" as the configuration writes addresses.
std::optional<NetworkAddress> ParseAddress(std::string_view text);

class SubjectScheme {
 public:
  // `inboxPrefix` empty: PREFIX.inbox.
  SubjectScheme(std::string prefix, std::string systemName, std::string inboxPrefix = {});

  // PREFIX.sys.<system>.<node>: a node on this system by its bare name.
  std::string SystemSubject(std::string_view node) const;
  // PREFIX.addr.<type>.<address>.<node>: a node on whichever system answers
  // to the address.
  std::string AddressSubject(const NetworkAddress& at, std::string_view node) const;
  // The subject a destination name goes to; a loopback address goes to this
  // system.
  std::string SubjectFor(const Destination& destination) const;
  // <inbox prefix>.<id>: the root of one process's reply subjects.
  std::string InboxRoot(std::string_view uniqueId) const;
  // The destination name a subject of SystemSubject or AddressSubject
  // stands for: the bare node name, or TYPE::ADDRESS::NODE; nothing for
  // any other subject.
  std::optional<std::string> DestinationOf(std::string_view subject) const;

 private:
  std::string prefix_;
  std::string systemToken_;
  std::string inboxPrefix_;
};

}  // namespace wtlipc_nats
