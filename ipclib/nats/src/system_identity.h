// Who this system is: its name and the network addresses it answers to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "subjects.h"

namespace wtlipc_nats {

class SystemIdentity {
 public:
  // The configured name or the host name; the configured addresses, and by
  // default TCP:: with the host name, the fully qualified name and every
  // non-loopback IP address.
  static SystemIdentity FromSettings(const Settings& settings);

  const std::string& Name() const { return name_; }
  const std::vector<NetworkAddress>& Addresses() const { return addresses_; }
  // Its own addresses, and the loopback ones of every system.
  bool AnswersTo(const NetworkAddress& address) const;

 private:
  bool Lists(const NetworkAddress& address) const;
  void Add(const NetworkAddress& address);

  std::string name_;
  std::vector<NetworkAddress> addresses_;
};

}  // namespace wtlipc_nats
