/*
 * Builds the system's name and address list from the settings and the host, then answers whether a
 * given address means this system. Configured addresses come first, and Add drops repeats.
 */
#include "system_identity.h"

#include <algorithm>

#include "host.h"

namespace wtlipc_nats {

SystemIdentity SystemIdentity::FromSettings(const Settings& settings) {
  SystemIdentity identity;
  const std::string hostName = host::HostName();
  identity.name_ = settings.systemName.empty() ? hostName : settings.systemName;
  for (const std::string& text : settings.addresses) {
    // A text that does not parse as TYPE::ADDRESS is skipped without a report.
    if (auto address = ParseAddress(text)) identity.Add(*address);
  }
  if (!settings.defaultAddresses) return identity;
  if (!hostName.empty()) identity.Add(NormalizedAddress("TCP", hostName));
  const std::string fqdn = host::FullyQualifiedHostName();
  if (!fqdn.empty()) identity.Add(NormalizedAddress("TCP", fqdn));
  for (const std::string& ip : host::InterfaceAddresses())
    identity.Add(NormalizedAddress("TCP", ip));
  return identity;
}

bool SystemIdentity::AnswersTo(const NetworkAddress& address) const {
  return IsLoopback(address) || Lists(address);
}

// Compares exactly, so both sides must be normalized; FromSettings stores only addresses that went
// through NormalizedAddress or ParseAddress.
bool SystemIdentity::Lists(const NetworkAddress& address) const {
  return std::any_of(addresses_.begin(), addresses_.end(), [&](const NetworkAddress& own) {
    return own.type == address.type && own.address == address.address;
  });
}

void SystemIdentity::Add(const NetworkAddress& address) {
  if (!Lists(address)) addresses_.push_back(address);
}

}  // namespace wtlipc_nats
