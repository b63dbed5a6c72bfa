// The text of every configuration file a host gets, from the inventory and
// the systems' public signing keys.
#pragma once

#include <map>
#include <string>

#include "inventory.h"

namespace fleet {

// The public key line of each agent's signing key, by host.
using AgentKeys = std::map<std::string, std::string>;

// The nats-server configuration of the cluster node `server`.
std::string ServerConfig(const Inventory& inventory, const Server& server);
// An agent's svcagent.toml; `bases` is the text of its bases file.
std::string AgentConfig(const Inventory& inventory, const Agent& agent, const std::string& bases);
// A person's wtlipc.toml on a station.
std::string ToolsConfig(const Inventory& inventory, const Station& station, const Person& person);
std::string AuthorizedKeys(const Inventory& inventory);
std::string KnownSystems(const Inventory& inventory, const AgentKeys& keys);

// The certificate extensions of a server and of a client (user@domain).
std::string ServerExtensions(const Inventory& inventory, const Server& server);
std::string ClientExtensions(const std::string& user);
// The user names the servers map certificates to.
std::string AgentUser(const Inventory& inventory, const Agent& agent);
std::string PersonUser(const Inventory& inventory, const Person& person);

}  // namespace fleet
