/*
 * Answers questions about the machine: its host names, its IP and hardware addresses, and the
 * lowest port a process without privileges may bind. Both address queries walk a getifaddrs list,
 * skip loopback and free the list before they return. A failure gives an empty or zero result, or
 * 1024 for the port, and no error.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "configfile/toml_file.h"
#include "host.h"
#include "platform/parse_number.h"

namespace wtlipc_nats::host {
namespace {

// The text of an interface's IP address; empty for loopback and other
// families.
std::string AddressText(const ifaddrs& entry) {
  // getifaddrs lists an interface without an address with a null ifa_addr.
  if (entry.ifa_addr == nullptr || (entry.ifa_flags & IFF_LOOPBACK) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const int family = entry.ifa_addr->sa_family;
  const void* raw = nullptr;
  if (family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr;
  } else if (family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr;
  } else {
    return {};
  }
  // inet_ntop writes no scope, so a link-local address comes out as fe80::1 without its interface.
  return inet_ntop(family, raw, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

}  // namespace

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer keeps the final zero even when the name is cut.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string FullyQualifiedHostName() {
  const std::string host = HostName();
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  // Only the first result carries the canonical name. It is copied here because freeaddrinfo
  // releases it.
  std::string name = found->ai_canonname != nullptr ? found->ai_canonname : "";
  freeaddrinfo(found);
  return name;
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    std::string text = AddressText(*entry);
    if (!text.empty()) addresses.push_back(std::move(text));
  }
  freeifaddrs(list);
  return addresses;
}

std::array<uint8_t, 8> HardwareAddress() {
  std::array<uint8_t, 8> result{};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    if (std::all_of(link->sll_addr, link->sll_addr + 6, [](uint8_t b) { return b == 0; })) continue;
    // The first address that passes fills the front six bytes and the last two stay 0:
    // 02:42:ac:11:00:02 gives 02 42 ac 11 00 02 00 00.
    std::memcpy(result.data(), link->sll_addr, 6);
    break;
  }
  freeifaddrs(list);
  return result;
}

bool TlsAvailable() { return true; }

// Where the sysctl is missing (an older kernel, no /proc) the traditional
// bound holds.
uint32_t UnprivilegedPortStart() {
  constexpr uint32_t kTraditional = 1024;
  std::string text;
  // ReadWhole returns a problem, so a true result means the file could not be read.
  if (configfile::ReadWhole("/proc/sys/net/ipv4/ip_unprivileged_port_start", text)) {
    return kTraditional;
  }
  // The kernel ends the value with a line feed: 80 and a line feed is parsed as 80.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return platform::ParseNumber<uint32_t>(text, 0, 65535).value_or(kTraditional);
}

}  // namespace wtlipc_nats::host
