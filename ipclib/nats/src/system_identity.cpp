#include "system_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace wtlipc_nats {
namespace {

std::string FullyQualifiedName(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::string name = found->ai_canonname != nullptr ? found->ai_canonname : "";
  freeaddrinfo(found);
  return name;
}

// The text of an interface's IP address; empty for loopback and other
// families.
std::string AddressText(const ifaddrs& entry) {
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
  return inet_ntop(family, raw, text, sizeof text) != nullptr ? std::string(text) : std::string();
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

}  // namespace

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

SystemIdentity SystemIdentity::FromSettings(const Settings& settings) {
  SystemIdentity identity;
  const std::string host = HostName();
  identity.name_ = settings.systemName.empty() ? host : settings.systemName;
  for (const std::string& text : settings.addresses) {
    if (auto address = ParseAddress(text)) identity.Add(*address);
  }
  if (!settings.defaultAddresses) return identity;
  if (!host.empty()) identity.Add(NormalizedAddress("TCP", host));
  const std::string fqdn = FullyQualifiedName(host);
  if (!fqdn.empty()) identity.Add(NormalizedAddress("TCP", fqdn));
  for (const std::string& ip : InterfaceAddresses()) identity.Add(NormalizedAddress("TCP", ip));
  return identity;
}

bool SystemIdentity::AnswersTo(const NetworkAddress& address) const {
  return IsLoopback(address) || Lists(address);
}

bool SystemIdentity::Lists(const NetworkAddress& address) const {
  return std::any_of(addresses_.begin(), addresses_.end(), [&](const NetworkAddress& own) {
    return own.type == address.type && own.address == address.address;
  });
}

void SystemIdentity::Add(const NetworkAddress& address) {
  if (!Lists(address)) addresses_.push_back(address);
}

std::array<uint8_t, 8> LocalHardwareAddress() {
  std::array<uint8_t, 8> result{};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    if (std::all_of(link->sll_addr, link->sll_addr + 6, [](uint8_t b) { return b == 0; })) continue;
    std::memcpy(result.data(), link->sll_addr, 6);
    break;
  }
  freeifaddrs(list);
  return result;
}

}  // namespace wtlipc_nats
