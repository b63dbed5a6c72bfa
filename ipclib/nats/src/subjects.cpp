/*
 * Converts node names and network addresses to NATS subjects and back. A destination name is first
 * split and its address normalized, then SubjectScheme joins the escaped parts behind its prefix
 * with dots. Escaping leaves no dot, wildcard or space in a part, so the dots in what follows the
 * prefix separate tokens and nothing else. DestinationOf relies on this to split a subject and
 * undo each token. The scheme's strings are set once in the constructor and only read afterwards.
 */
#include "subjects.h"

#include <cctype>
#include <utility>
#include <vector>

#include "messaging/network_address.h"

namespace wtlipc_nats {
namespace {

constexpr char kMarker = '_';
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsKept(unsigned char c) { return std::isalnum(c) != 0 || c == '-'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// "a_b" becomes "_a_5Fb": the marker, then 'a', then '_' as its hex value 5F, then 'b'. Because a
// bare '_' in the text is escaped too, a marker after the first place can only begin a hex pair.
std::string EscapeToken(std::string_view text) {
  std::string token(1, kMarker);
  token.reserve(text.size() + 1);
  for (const char c : text) {
    // std::isalnum is undefined for negative values, and a plain char above 0x7F may be one; the
    // shift below needs the unsigned value as well.
    const auto byte = static_cast<unsigned char>(c);
    if (IsKept(byte)) {
      token += c;
    } else {
      token += kMarker;
      token += kHexDigits[byte >> 4];
      token += kHexDigits[byte & 0x0F];
    }
  }
  return token;
}

std::optional<std::string> UnescapeToken(std::string_view token) {
  if (token.empty() || token[0] != kMarker) return std::nullopt;
  std::string text;
  for (size_t i = 1; i < token.size(); ++i) {
    const char c = token[i];
    if (c != kMarker) {
      if (!IsKept(static_cast<unsigned char>(c))) return std::nullopt;
      text += c;
      continue;
    }
    // Both digits must lie inside the token: in "_a_5" the second marker is at 2, and 2 + 2
    // reaches the size 4, so it is refused.
    if (i + 2 >= token.size()) return std::nullopt;
    const int high = HexValue(token[i + 1]);
    const int low = HexValue(token[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    // Otherwise "__41" and "_A" would both decode to "A", and two subjects would stand for one
    // name.
    if (IsKept(byte)) return std::nullopt;  // EscapeToken keeps these bare
    text += static_cast<char>(byte);
    i += 2;
  }
  return text;
}

NetworkAddress NormalizedAddress(std::string_view type, std::string_view address) {
  messaging::NetworkAddressParts parts = messaging::NormalizeNetworkAddress(type, address);
  return {std::move(parts.type), std::move(parts.address)};
}

bool IsLoopback(const NetworkAddress& address) {
  return messaging::IsLoopbackAddress({address.type, address.address});
}

std::optional<Destination> ParseDestination(std::string_view name) {
  const messaging::DestinationParts parts = messaging::SplitNodeName(name);
  if (!parts.qualified) return Destination{false, {}, std::string(name)};
  // "X::Y" is an address without its node, ":::" overlapping separators.
  const std::optional<NetworkAddress> at = ParseAddress(parts.address);
  if (!at) return std::nullopt;
  return Destination{true, *at, std::string(parts.node)};
}

std::string DestinationKey(std::string_view name) {
  const std::optional<Destination> destination = ParseDestination(name);
  if (!destination || !destination->qualified) return std::string(name);
  return messaging::NormalizedAddressKey(destination->at.type, destination->at.address) +
         std::string(messaging::kAddressSeparator) + destination->node;
}

std::optional<NetworkAddress> ParseAddress(std::string_view text) {
  const std::optional<messaging::NetworkAddressParts> parts = messaging::SplitAddressKey(text);
  if (!parts) return std::nullopt;
  return NormalizedAddress(parts->type, parts->address);
}

// The default inbox prefix is built from the member prefix_, since the parameter has been moved
// from by then; prefix_ must therefore stay declared before inboxPrefix_.
SubjectScheme::SubjectScheme(std::string prefix, std::string systemName, std::string inboxPrefix)
    : prefix_(std::move(prefix)),
      systemToken_(EscapeToken(systemName)),
      inboxPrefix_(inboxPrefix.empty() ? prefix_ + ".inbox" : std::move(inboxPrefix)) {}

std::string SubjectScheme::SystemSubject(std::string_view node) const {
  return prefix_ + ".sys." + systemToken_ + "." + EscapeToken(node);
}

std::string SubjectScheme::AddressSubject(const NetworkAddress& at, std::string_view node) const {
  return prefix_ + ".addr." + EscapeToken(at.type) + "." + EscapeToken(at.address) + "." +
         EscapeToken(node);
}

std::string SubjectScheme::SubjectFor(const Destination& destination) const {
  // A loopback address names this system, whatever addresses it answers to.
  return destination.qualified && !IsLoopback(destination.at)
             ? AddressSubject(destination.at, destination.node)
             : SystemSubject(destination.node);
}

std::string SubjectScheme::InboxRoot(std::string_view uniqueId) const {
  return inboxPrefix_ + "." + std::string(uniqueId);
}

std::optional<std::string> SubjectScheme::DestinationOf(std::string_view subject) const {
  if (!subject.starts_with(prefix_ + ".")) return std::nullopt;
  std::vector<std::string_view> tokens;
  for (std::string_view rest = subject.substr(prefix_.size() + 1);;) {
    const size_t dot = rest.find('.');
    tokens.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The system is compared in its escaped form; a subject of another system has three tokens too
  // and falls through to the refusal below.
  if (tokens.size() == 3 && tokens[0] == "sys" && tokens[1] == systemToken_) {
    return UnescapeToken(tokens[2]);
  }
  if (tokens.size() != 4 || tokens[0] != "addr") return std::nullopt;
  std::string name;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::optional<std::string> part = UnescapeToken(tokens[i]);
    if (!part) return std::nullopt;
    if (i > 1) name += messaging::kAddressSeparator;
    name += *part;
  }
  return name;
}

}  // namespace wtlipc_nats
