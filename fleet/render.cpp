/*
 * Turns the inventory into the text of the hosts' configuration and key files, and into the
 * openssl extensions for their certificates. Nothing is written to disk here: the functions take
 * the inventory and return strings. The texts have to agree with one another, because the subjects
 * ServerConfig opens to a user must cover what AgentConfig and ToolsConfig make that user's
 * programs use. Shared helpers therefore build the inbox prefixes, addresses, user names and port
 * numbers, and a change to one reaches both sides at once.
 */
#include "render.h"

#include <toml++/toml.h>

#include <sstream>
#include <vector>

#include "config.h"
#include "protocol/netmgr.h"
#include "protocol/svcmgr.h"
#include "subjects.h"

namespace fleet {
namespace {

// The node names the permissions open.
constexpr const char* kSvcMgr = protocol::kSvcMgrNodeName;
constexpr const char* kSvcStat = protocol::kSvcStatNodeName;
constexpr const char* kNetMgr = protocol::kNetMgrNodeName;
constexpr const char* kToolNodes[] = {protocol::kSvcDownToolNodeName, protocol::kSvcUpToolNodeName,
                                      protocol::kSvcStatToolNodeName};
constexpr uint32_t kClientPort = 4222;
constexpr uint32_t kRoutePort = 6222;
// The tools ask their station's NetMgr, which asks the other system for at
// most 3 s: 5 s is ample, where the built-in 15 s keeps a tool waiting long
// after its local agent went away.
constexpr uint32_t kNetMgrTimeoutMs = 5000;

// A string as TOML (and nats-server's configuration) writes it.
std::string Quote(const std::string& text) {
  std::ostringstream out;
  // toml++ does the quoting, so a quote mark or backslash in the text cannot end the string early.
  out << toml::value<std::string>(text);
  return out.str();
}

// Two items give ["a", "b"] and none gives [], which is valid both as a TOML array and in the
// servers' configuration.
std::string List(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + Quote(items[i]);
  return text + "]";
}

// Taken from the library's default settings: neither AgentConfig nor ToolsConfig writes a subject
// prefix, so the permissions must be built on the one the programs use by themselves.
std::string Prefix() { return wtlipc_nats::Settings{}.subjectPrefix; }

std::string Token(const std::string& text) { return wtlipc_nats::EscapeToken(text); }

// A node on every system, by system name and by address.
std::vector<std::string> Everywhere(const char* node) {
  // In a NATS subject "*" matches exactly one token: the system's name in the first form, the
  // address type and the address in the second.
  return {Prefix() + ".sys.*." + Token(node), Prefix() + ".addr.*.*." + Token(node)};
}

// The permissions and the programs' inbox_prefix both come from here. If they differed, the server
// would refuse the subscription and replies would not arrive.
std::string InboxPrefix(const std::string& user) { return Prefix() + ".inbox." + user; }

// The subject token pair "<type>.<address>" of a TCP address.
std::string AddressTokens(const std::string& address) {
  const wtlipc_nats::NetworkAddress at = wtlipc_nats::NormalizedAddress("TCP", address);
  return Token(at.type) + "." + Token(at.address);
}

std::vector<std::string> Addresses(const Inventory& inventory, const std::string& host,
                                   const std::string& address) {
  return {"TCP::" + inventory.Fqdn(host), "TCP::" + address};
}

std::vector<std::string> ClientUrls(const Inventory& inventory, const char* scheme) {
  std::vector<std::string> urls;
  for (const Server& server : inventory.servers) {
    const bool v6 = server.address.find(':') != std::string::npos;
    urls.push_back(std::string(scheme) + "://" +
                   (v6 ? "[" + server.address + "]" : server.address) + ":" +
                   std::to_string(kClientPort));
  }
  return urls;
}

// Once an allow list is given, nats-server refuses the subjects outside it, so a subject left out
// here is a subject denied.
std::string Permissions(const std::vector<std::string>& publish,
                        const std::vector<std::string>& subscribe) {
  return "permissions: {\n        publish: { allow: " + List(publish) +
         " }\n        subscribe: { allow: " + List(subscribe) + " }\n    }";
}

std::string AgentPermissions(const Inventory& inventory, const Agent& agent) {
  std::vector<std::string> subscribe = {Prefix() + ".sys." + Token(agent.name) + ".>"};
  // The same two addresses that Addresses gives AgentConfig, in subject form. An address added
  // there needs its subject here too.
  for (const std::string& address : {inventory.Fqdn(agent.host), agent.address}) {
    subscribe.push_back(Prefix() + ".addr." + AddressTokens(address) + ".>");
  }
  subscribe.push_back(InboxPrefix(agent.host) + ".>");
  // An agent may ask NetMgr on other systems by address, and may publish to all inboxes because a
  // reply goes to the inbox of whoever asked. It can subscribe to its own inbox alone.
  return Permissions({Prefix() + ".addr.*.*." + Token(kNetMgr), Prefix() + ".inbox.>"}, subscribe);
}

std::string PersonPermissions(const Person& person) {
  std::vector<std::string> publish;
  // This is the whole difference between the roles at the server: an observer gets no subject of
  // kSvcMgr. An operator ends up with 2 + 2 * 2 = 6 publish subjects, an observer with 4.
  if (person.role == Role::Operator) publish = Everywhere(kSvcMgr);
  for (const char* node : {kSvcStat, kNetMgr}) {
    for (std::string& subject : Everywhere(node)) publish.push_back(std::move(subject));
  }
  std::vector<std::string> subscribe = {InboxPrefix(person.name) + ".>"};
  // The tools' own nodes are opened on all systems, by name and by address, not just on the
  // person's station. With the inbox this makes 1 + 3 * 2 = 7 subjects.
  for (const char* node : kToolNodes) {
    for (std::string& subject : Everywhere(node)) subscribe.push_back(std::move(subject));
  }
  return Permissions(publish, subscribe);
}

bool HasWindowsStation(const Inventory& inventory) {
  for (const Station& station : inventory.stations) {
    if (station.platform == Platform::Windows) return true;
  }
  return false;
}

// `mode` is the nats-server option for checking the other side's certificate: "verify" asks for
// one signed by the CA, "verify_and_map" also takes the user from it. `indent` shifts the block
// when it is nested, as in the cluster section.
std::string TlsBlock(const std::string& directory, const char* mode, const char* indent) {
  const std::string in = std::string(indent) + "  ";
  return std::string(indent) + "tls {\n" + in +
         "cert_file: " + Quote(directory + "/server-cert.pem") + "\n" + in +
         "key_file: " + Quote(directory + "/server-key.pem") + "\n" + in +
         "ca_file: " + Quote(directory + "/ca.pem") + "\n" + in + mode + ": true\n" + in +
         "timeout: 2\n" + indent + "}\n";
}

}  // namespace

// The server finds this user through the certificate's email name, so the agent's certificate must
// carry the very same string through ClientExtensions. The same holds for PersonUser.
std::string AgentUser(const Inventory& inventory, const Agent& agent) {
  return "svcagent@" + inventory.Fqdn(agent.host);
}

std::string PersonUser(const Inventory& inventory, const Person& person) {
  return person.name + "@" + inventory.domain;
}

std::string ServerConfig(const Inventory& inventory, const Server& server) {
  const std::string directory = Inventory::ForHost(inventory.directories.server, server.host);
  std::string text =
      "# The cluster node " + server.host + " (" + server.address +
      "), written by talven-fleet from " +
      "the inventory:\n# edit the inventory and run talven-fleet again rather than this file.\n"
      "listen: \"0.0.0.0:" +
      std::to_string(kClientPort) +
      "\"\n"
      "# Monitoring on this host only.\nhttp: \"127.0.0.1:8222\"\n"
      "# A peer or client that stops answering is dropped within seconds.\n"
      "ping_interval: \"2s\"\nping_max: 2\n\n";
  // Connections without TLS are let in only when the fleet has a Windows station; one such station
  // opens this on all servers.
  if (HasWindowsStation(inventory)) {
    text +=
        "# The Windows stations' library has no TLS: their people log in with an NKey\n"
        "# (a signature of the server's challenge, no secret sent). Keep them on a\n"
        "# trusted network.\nallow_non_tls: true\n";
  }
  // Clients are mapped to the users listed below by their certificates. Routes between servers
  // need a valid certificate but no user, hence plain "verify".
  text += TlsBlock(directory, "verify_and_map", "") +
          "\ncluster {\n  name: " + Quote(inventory.cluster) +
          "\n  listen: \"0.0.0.0:" + std::to_string(kRoutePort) + "\"\n" +
          TlsBlock(directory, "verify", "  ") + "  routes: [\n";
  // The list names this server as well. nats-server recognises a route to itself and drops it, so
  // all nodes can share one list.
  for (const Server& node : inventory.servers) {
    text +=
        "    " + Quote("nats-route://" + node.address + ":" + std::to_string(kRoutePort)) + "\n";
  }
  text += "  ]\n}\n\nauthorization {\n  users: [\n";
  for (const Agent& agent : inventory.agents) {
    text += "    # The agent of " + agent.name +
            ": its own subjects only.\n    { user: " + Quote(AgentUser(inventory, agent)) + ", " +
            AgentPermissions(inventory, agent) + " }\n";
  }
  for (const Person& person : inventory.people) {
    const std::string role = person.role == Role::Operator ? "operator" : "observer";
    text += "    # " + person.name + ", " + role +
            "\n    { user: " + Quote(PersonUser(inventory, person)) + ", " +
            PersonPermissions(person) + " }\n";
    // A second entry for the same person, for logging in by signature instead of certificate. It
    // repeats the permissions, so the rights do not depend on the way in.
    if (!person.nkey.empty()) {
      text += "    { nkey: " + Quote(person.nkey) + ", " + PersonPermissions(person) + " }\n";
    }
  }
  return text + "  ]\n}\n";
}

std::string AgentConfig(const Inventory& inventory, const Agent& agent, const std::string& bases) {
  const std::string config = Inventory::ForHost(inventory.directories.config, agent.host);
  // In TOML a key belongs to the last table header above it, so the two directories must stay
  // ahead of [messaging], and a new key must go under its own header.
  std::string text =
      "# svcagentd on " + agent.host +
      ", written by talven-fleet from the inventory.\n"
      "state_directory = " +
      Quote(Inventory::ForHost(inventory.directories.state, agent.host)) +
      "\nlog_directory = " + Quote(Inventory::ForHost(inventory.directories.log, agent.host)) +
      "\n\n[messaging]\nservers = " + List(ClientUrls(inventory, "tls")) +
      "\nconnect_timeout_ms = 2000\ninbox_prefix = " + Quote(InboxPrefix(agent.host)) +
      "\n\n[messaging.system]\nname = " + Quote(agent.name) +
      "\n# Only the addresses the servers' permissions name for this system.\naddresses = " +
      List(Addresses(inventory, agent.host, agent.address)) +
      "\ndefault_addresses = false\n\n[messaging.tls]\nca = " + Quote(config + "/ca.pem") +
      "\ncert = " + Quote(config + "/agent-cert.pem") +
      "\nkey = " + Quote(config + "/agent-key.pem") +
      "\n\n[messaging.signing]\nkey_file = " + Quote(config + "/svcagent.key") +
      "\nauthorized_keys = " + Quote(config + "/authorized_keys") +
      "\nknown_systems = " + Quote(config + "/known_systems") + "\n";
  // The rules; what no rule allows is refused.
  std::map<std::string, std::vector<std::string>> groups;
  // Turns each person's list of groups into each group's list of members. The map sorts the groups
  // by name, so the text stays the same when people only move between lines without changing a
  // group's order of members.
  for (const Person& person : inventory.people) {
    for (const std::string& group : person.groups) groups[group].push_back(person.name);
  }
  if (!groups.empty()) {
    text += "\n[authorization.groups]\n";
    for (const auto& [group, members] : groups) text += Quote(group) + " = " + List(members) + "\n";
  }
  // Double brackets add one element to an array of tables, so the rules keep the inventory's
  // order.
  for (const Rule& rule : inventory.rules) {
    text += "\n[[authorization.rule]]\nwho = " + List(rule.who) +
            "\ncommands = " + List(rule.commands) + "\nbases = " + List(rule.bases) + "\n";
  }
  // `bases` is inserted as it stands and comes last. It has to begin with a table header of its
  // own, or its first keys would fall into the last rule.
  if (!bases.empty()) text += "\n# The bases, from the inventory's bases file.\n" + bases;
  return text;
}

std::string ToolsConfig(const Inventory& inventory, const Station& station, const Person& person) {
  const bool windows = station.platform == Platform::Windows;
  // Windows takes relative names from the configuration's own folder.
  const std::string config =
      windows ? std::string()
              : Inventory::ForHost(inventory.directories.config, station.host) + "/";
  const Agent* agent = nullptr;
  std::string name;
  // A station without an agent of its own leaves the pointer null, and its tools then get no
  // [system] section.
  for (const Agent& a : inventory.agents) {
    if (a.host == station.host) agent = &a;
  }
  std::string text =
      "# " + person.name + "'s tools on " + station.host +
      ", written by talven-fleet from the inventory.\nservers = " +
      List(ClientUrls(inventory, windows ? "nats" : "tls")) +
      "\nconnect_timeout_ms = 2000\ninbox_prefix = " + Quote(InboxPrefix(person.name)) + "\n";
  if (agent != nullptr) {
    text += "\n[system]\nname = " + Quote(agent->name) +
            "\naddresses = " + List(Addresses(inventory, station.host, station.address)) +
            "\ndefault_addresses = false\n";
  }
  // The login has to fit the URL scheme chosen above: "nats" with an NKey on Windows, "tls" with a
  // client certificate elsewhere. The seed is named by file; the secret itself does not pass
  // through the inventory.
  if (windows) {
    text +=
        "\n# No TLS on Windows: the NKey made on this station proves the user.\n[auth]\nnkey = " +
        Quote(person.nkey) + "\nnkey_seed = " + Quote(person.name + ".nk") + "\n";
  } else {
    text += "\n[tls]\nca = " + Quote(config + "ca.pem") +
            "\ncert = " + Quote(config + person.name + "-cert.pem") +
            "\nkey = " + Quote(config + person.name + "-key.pem") + "\n";
  }
  text +=
      "\n# The key made on this station with talven-keygen; a reply counts only when\n"
      "# signed by the key known_systems gives the system asked.\n[signing]\nkey_file = " +
      Quote(config + person.name + "-signing.key") +
      "\nknown_systems = " + Quote(config + "known_systems") +
      "\n\n[timeouts]\nNetMgr = " + std::to_string(kNetMgrTimeoutMs) + "\n";
  return text;
}

// The key lines are copied as they are, observers' included, since the role is not looked at. What
// a signer may do is decided by the rules in AgentConfig. A person without keys adds nothing.
std::string AuthorizedKeys(const Inventory& inventory) {
  std::string text = "# The people's keys, written by talven-fleet from the inventory.\n";
  for (const Person& person : inventory.people) {
    for (const std::string& line : person.keys) text += line + "\n";
  }
  return text;
}

// One line per agent: its name and addresses joined by commas, then the key, as in
// "SYS1,TCP::HOST.DOMAIN,TCP::ADDRESS ed25519 KEY". `keys` must have an entry for each agent's
// host, because at() throws otherwise.
std::string KnownSystems(const Inventory& inventory, const AgentKeys& keys) {
  std::string text = "# The agents' keys, written by talven-fleet from the inventory.\n";
  for (const Agent& agent : inventory.agents) {
    // "ed25519 KEY NAME" without its name.
    std::string line = keys.at(agent.host);
    // Cuts from the last space on, so "ed25519 KEY NAME" becomes "ed25519 KEY". A line with no
    // space at all would make erase throw.
    line.erase(line.rfind(' '));
    text += agent.name;
    for (const std::string& address : Addresses(inventory, agent.host, agent.address)) {
      text += "," + address;
    }
    text += " " + line + "\n";
  }
  return text;
}

// The IP name is needed because ClientUrls and the routes connect by address. A server is also a
// client when it opens a route to another node, hence both usages.
std::string ServerExtensions(const Inventory& inventory, const Server& server) {
  return "subjectAltName = IP:" + server.address + ", DNS:" + inventory.Fqdn(server.host) +
         "\nextendedKeyUsage = serverAuth, clientAuth\nkeyUsage = digitalSignature\n";
}

// `user` goes in as the email name that "verify_and_map" looks up. Without serverAuth the
// certificate cannot be used to pose as a server.
std::string ClientExtensions(const std::string& user) {
  return "subjectAltName = email:" + user +
         "\nextendedKeyUsage = clientAuth\nkeyUsage = digitalSignature\n";
}

}  // namespace fleet
