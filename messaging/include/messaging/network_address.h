// One rule for reading and comparing network addresses "TYPE::ADDRESS", used
// by the messaging library, the "NetMgr" node, the agent's configuration and
// the lists of system keys. Split: the type up to the first "::", the
// address after it (an IPv6 address holds ':' itself), both non-empty; a
// destination TYPE::ADDRESS::NODE has its node after the last "::".
// Compared: the type without regard to case (kept in upper case), a TCP
// address (a host name or an IP address) in lower case and an IPv6 address
// without its brackets ([::1] is ::1), any other address unchanged. A TCP
// loopback address (localhost, 127.0.0.0/8, ::1) names the local system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace messaging {

struct NetworkAddressParts {
  std::string type;
  std::string address;
};

namespace address_detail {

inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A dotted quad whose first part is 127, each part 0 to 255.
inline bool IsLoopbackIpv4(std::string_view text) {
  int parts = 0;
  while (parts < 4) {
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (parts == 0 && value != 127)) return false;
    text.remove_prefix(digits);
    ++parts;
    if (parts == 4) break;
    if (text.empty() || text.front() != '.') return false;
    text.remove_prefix(1);
  }
  return text.empty();
}

inline bool IsLoopbackIpv6(std::string_view text) {
  if (text == "::1" || text == "0:0:0:0:0:0:0:1") return true;
  constexpr std::string_view kMapped = "::ffff:";
  return text.starts_with(kMapped) && IsLoopbackIpv4(text.substr(kMapped.size()));
}

}  // namespace address_detail

inline constexpr std::string_view kAddressSeparator = "::";

// "TYPE::ADDRESS" split at its first "::"; nothing unless both parts are
// there.
inline std::optional<NetworkAddressParts> SplitAddressKey(std::string_view text) {
  const size_t separator = text.find(kAddressSeparator);
  if (separator == std::string_view::npos || separator == 0 ||
      separator + kAddressSeparator.size() >= text.size()) {
    return std::nullopt;
  }
  return NetworkAddressParts{std::string(text.substr(0, separator)),
                             std::string(text.substr(separator + kAddressSeparator.size()))};
}

// A destination name split at its last "::": "TYPE::ADDRESS" and the node;
// a bare node name is not `qualified` and has no address.
struct DestinationParts {
  bool qualified = false;
  std::string_view address;
  std::string_view node;
};
inline DestinationParts SplitNodeName(std::string_view name) {
  const size_t separator = name.rfind(kAddressSeparator);
  if (separator == std::string_view::npos) return {false, {}, name};
  return {true, name.substr(0, separator), name.substr(separator + kAddressSeparator.size())};
}

inline NetworkAddressParts NormalizeNetworkAddress(std::string_view type,
                                                   std::string_view address) {
  NetworkAddressParts parts{std::string(type), std::string(address)};
  for (char& c : parts.type) c = address_detail::Upper(c);
  if (parts.type == "TCP") {
    for (char& c : parts.address) c = address_detail::Lower(c);
    std::string& text = parts.address;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
      text = text.substr(1, text.size() - 2);
    }
  }
  return parts;
}

// "TYPE::ADDRESS", normalized: the key under which tables hold an address.
inline std::string NormalizedAddressKey(std::string_view type, std::string_view address) {
  const NetworkAddressParts parts = NormalizeNetworkAddress(type, address);
  return parts.type + std::string(kAddressSeparator) + parts.address;
}

// The same for a key as written; a text that is no TYPE::ADDRESS stays as
// it is.
inline std::string NormalizedAddressKey(std::string_view key) {
  const std::optional<NetworkAddressParts> parts = SplitAddressKey(key);
  return parts ? NormalizedAddressKey(parts->type, parts->address) : std::string(key);
}

// Whether a normalized address names the local system whatever the system
// is called: the TCP names and addresses of the loopback interface.
inline bool IsLoopbackAddress(const NetworkAddressParts& normalized) {
  if (normalized.type != "TCP") return false;
  std::string_view host = normalized.address;
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost") || host == "ip6-localhost" ||
         host == "ip6-loopback" || address_detail::IsLoopbackIpv4(host) ||
         address_detail::IsLoopbackIpv6(host);
}

}  // namespace messaging
