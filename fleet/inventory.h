// The fleet's inventory: one TOML file naming the cluster's servers, the
// systems, the operators' stations, the people and the rules, read and
// checked as a whole before any file is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fleet {

// Where the files live on the hosts; "{host}" stands for the host's name.
struct Directories {
  std::string config = "/etc/talven";
  std::string server = "/etc/nats";
  std::string state = "/var/lib/talven/svcagent";
  std::string log = "/var/log/talven";
};

struct Server {
  std::string host;
  std::string address;
};

// A system with an agent: a managed system, or a Linux station's agent,
// which answers the tools' system-name questions.
struct Agent {
  uint32_t line = 0;
  std::string host;
  std::string name;       // the system name (SYS1)
  std::string address;    // an IP address
  std::string basesFile;  // absolute; empty: no bases
  bool station = false;
};

enum class Platform { Linux, Windows };

struct Station {
  std::string host;
  Platform platform = Platform::Linux;
  std::string address;
  std::vector<std::string> people;  // the first is the station's default user
};

enum class Role { Operator, Observer };

struct Person {
  uint32_t line = 0;
  std::string name;
  Role role = Role::Operator;
  std::vector<std::string> groups;
  std::vector<std::string> keys;  // public key lines "ed25519 KEY NAME"
  std::string nkey;               // the NKey public key, for a Windows station
};

struct Rule {
  std::vector<std::string> who;
  std::vector<std::string> commands;
  std::vector<std::string> bases;
};

struct Inventory {
  std::string file;
  std::string domain;
  std::string cluster = "talven";
  int64_t certificateDays = 825;
  Directories directories;
  std::vector<Server> servers;
  std::vector<Agent> agents;  // the systems, then the Linux stations' agents
  std::vector<Station> stations;
  std::vector<Person> people;
  std::vector<Rule> rules;

  const Person* FindPerson(const std::string& name) const;
  // The host name in the fleet's domain: sys1.example.org.
  std::string Fqdn(const std::string& host) const { return host + "." + domain; }
  // A directory setting for one host.
  static std::string ForHost(const std::string& setting, const std::string& host);
};

// Exactly one of the two is set; `problems` are "FILE:LINE: KEY: problem".
struct ReadInventory {
  std::optional<Inventory> inventory;
  std::vector<std::string> problems;
};
ReadInventory LoadInventory(const std::string& path);

// An IPv4 or IPv6 address, as the C library reads one.
bool IsIpAddress(const std::string& text);

}  // namespace fleet
