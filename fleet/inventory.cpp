#include "inventory.h"

#include <configfile/toml_file.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "signing/signing.h"

namespace fleet {
namespace {

constexpr size_t kMaxNameSize = 63;
constexpr size_t kMaxPersonSize = 64;

// The checks of one file's tables, collecting every problem with its line.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  std::vector<std::string> problems;

  void Problem(const toml::node* node, const std::string& key, const std::string& text) {
    ProblemAt(node != nullptr ? node->source().begin.line : 0, key, text);
  }
  void ProblemAt(uint32_t line, const std::string& key, const std::string& text) {
    problems.push_back(configfile::Format(file_, {line, key, text}));
  }

  // A string at `key` of `table`; `required` reports a missing one.
  std::string String(const toml::table& table, const std::string& prefix, std::string_view key,
                     bool required) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
      if (required) Problem(&table, prefix + std::string(key), "missing");
      return {};
    }
    if (!node->is_string()) {
      Problem(node, prefix + std::string(key),
              configfile::TypeProblem(toml::node_type::string, node->type()));
      return {};
    }
    return node->as_string()->get();
  }

  std::vector<std::string> Strings(const toml::table& table, const std::string& prefix,
                                   std::string_view key) {
    std::vector<std::string> values;
    const toml::node* node = table.get(key);
    if (node == nullptr) return values;
    const toml::array* array = node->as_array();
    if (array == nullptr) {
      Problem(node, prefix + std::string(key),
              configfile::TypeProblem(toml::node_type::array, node->type()));
      return values;
    }
    for (const toml::node& item : *array) {
      if (!item.is_string()) {
        Problem(&item, prefix + std::string(key),
                configfile::TypeProblem(toml::node_type::string, item.type()));
        continue;
      }
      values.push_back(item.as_string()->get());
    }
    return values;
  }

  // Calls `each` for every table of the array of tables `key`.
  void Tables(const toml::table& root, std::string_view key,
              const std::function<void(const toml::table&)>& each) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return;
    const toml::array* array = node->as_array();
    if (array == nullptr || !array->is_array_of_tables()) {
      Problem(node, std::string(key), "must be an array of tables ([[" + std::string(key) + "]])");
      return;
    }
    for (const toml::node& item : *array) each(*item.as_table());
  }

  // Keys the reader does not know are refused: a typo must not pass.
  void OnlyKeys(const toml::table& table, const std::string& prefix,
                std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : table) {
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        Problem(&value, prefix + std::string(key.str()), "unknown key");
      }
    }
  }

 private:
  std::string file_;
};

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxNameSize || host.front() == '-' || host.back() == '-') {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool IsDomain(std::string_view domain) {
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    if (!IsHostName(domain.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A person's name names an inbox (one subject token) and a key.
bool IsPersonName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxPersonSize &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

bool IsSystemName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameSize &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The fleet table: the domain, the cluster's name and where files go.
void ReadFleet(Reader& r, const toml::table& root, Inventory& inventory) {
  const toml::table* fleet = root["fleet"].as_table();
  if (fleet == nullptr) {
    r.Problem(root.get("fleet"), "fleet", "missing: a [fleet] table with the domain");
    return;
  }
  r.OnlyKeys(*fleet, "fleet.",
             {"domain", "cluster", "certificate_days", "config_directory", "server_directory",
              "state_directory", "log_directory", "rules"});
  inventory.domain = r.String(*fleet, "fleet.", "domain", true);
  if (!inventory.domain.empty() && !IsDomain(inventory.domain)) {
    r.Problem(fleet->get("domain"), "fleet.domain", "not a DNS domain in lower case");
  }
  if (const std::string cluster = r.String(*fleet, "fleet.", "cluster", false); !cluster.empty()) {
    if (!IsHostName(cluster)) r.Problem(fleet->get("cluster"), "fleet.cluster", "not a name");
    inventory.cluster = cluster;
  }
  if (const toml::node* days = fleet->get("certificate_days")) {
    const std::optional<int64_t> value = days->value<int64_t>();
    if (!days->is_integer() || !value || *value < 1 || *value > 3650) {
      r.Problem(days, "fleet.certificate_days", configfile::RangeProblem(1, 3650));
    } else {
      inventory.certificateDays = *value;
    }
  }
  const std::pair<const char*, std::string*> directories[] = {
      {"config_directory", &inventory.directories.config},
      {"server_directory", &inventory.directories.server},
      {"state_directory", &inventory.directories.state},
      {"log_directory", &inventory.directories.log}};
  for (const auto& [key, directory] : directories) {
    const std::string value = r.String(*fleet, "fleet.", key, false);
    if (value.empty()) continue;
    if (value.front() != '/' || value.find_first_of("\"\\\n") != std::string::npos) {
      r.Problem(fleet->get(key), std::string("fleet.") + key, "must be an absolute path");
      continue;
    }
    *directory = value;
  }
}

void ReadServers(Reader& r, const toml::table& root, Inventory& inventory) {
  std::map<std::string, uint32_t> hosts;
  r.Tables(root, "server", [&](const toml::table& table) {
    r.OnlyKeys(table, "server.", {"host", "address"});
    Server server{r.String(table, "server.", "host", true),
                  r.String(table, "server.", "address", true)};
    if (!server.host.empty() && !IsHostName(server.host)) {
      r.Problem(table.get("host"), "server.host", "not a host name (a-z, 0-9, -)");
    }
    if (!server.address.empty() && !IsIpAddress(server.address)) {
      r.Problem(table.get("address"), "server.address", "not an IP address");
    }
    const uint32_t line = table.source().begin.line;
    if (const auto [at, added] = hosts.emplace(server.host, line); !added) {
      r.Problem(&table, "server.host",
                "\"" + server.host + "\" is listed already on line " + std::to_string(at->second));
    }
    inventory.servers.push_back(std::move(server));
  });
  if (inventory.servers.empty()) r.Problem(&root, "server", "missing: at least one [[server]]");
}

// The host, system name and address of a system or a station.
Agent ReadHost(Reader& r, const toml::table& table, const std::string& prefix) {
  Agent agent;
  agent.line = table.source().begin.line;
  agent.host = r.String(table, prefix, "host", true);
  if (!agent.host.empty() && !IsHostName(agent.host)) {
    r.Problem(table.get("host"), prefix + "host", "not a host name (a-z, 0-9, -)");
  }
  agent.name = r.String(table, prefix, "name", false);
  if (agent.name.empty()) agent.name = Upper(agent.host);
  if (!IsSystemName(agent.name)) {
    r.Problem(table.get("name"), prefix + "name", "1 to 63 letters, digits, - and _");
  }
  agent.address = r.String(table, prefix, "address", true);
  if (!agent.address.empty() && !IsIpAddress(agent.address)) {
    r.Problem(table.get("address"), prefix + "address", "not an IP address");
  }
  return agent;
}

void ReadSystems(Reader& r, const toml::table& root, const std::filesystem::path& folder,
                 Inventory& inventory) {
  r.Tables(root, "system", [&](const toml::table& table) {
    r.OnlyKeys(table, "system.", {"host", "name", "address", "bases"});
    Agent agent = ReadHost(r, table, "system.");
    if (const std::string bases = r.String(table, "system.", "bases", false); !bases.empty()) {
      agent.basesFile = (folder / bases).lexically_normal().string();
    }
    inventory.agents.push_back(std::move(agent));
  });
}

void ReadStations(Reader& r, const toml::table& root, Inventory& inventory) {
  r.Tables(root, "station", [&](const toml::table& table) {
    r.OnlyKeys(table, "station.", {"host", "name", "address", "platform", "people"});
    Agent agent = ReadHost(r, table, "station.");
    agent.station = true;
    Station station{agent.host, Platform::Linux, agent.address,
                    r.Strings(table, "station.", "people")};
    const std::string platform = r.String(table, "station.", "platform", false);
    if (platform == "windows") {
      station.platform = Platform::Windows;
    } else if (!platform.empty() && platform != "linux") {
      r.Problem(table.get("platform"), "station.platform", "must be \"linux\" or \"windows\"");
    }
    if (station.people.empty()) {
      r.Problem(&table, "station.people", "missing: the people who work there");
    }
    // A Windows station runs no agent: its tools name systems by address.
    if (station.platform == Platform::Linux) inventory.agents.push_back(agent);
    inventory.stations.push_back(std::move(station));
  });
}

void ReadPeople(Reader& r, const toml::table& root, Inventory& inventory) {
  r.Tables(root, "person", [&](const toml::table& table) {
    r.OnlyKeys(table, "person.", {"name", "role", "groups", "keys", "nkey"});
    Person person;
    person.line = table.source().begin.line;
    person.name = r.String(table, "person.", "name", true);
    if (!person.name.empty() && !IsPersonName(person.name)) {
      r.Problem(table.get("name"), "person.name", "1 to 64 letters, digits, - and _");
    }
    const std::string role = r.String(table, "person.", "role", false);
    if (role == "observer") {
      person.role = Role::Observer;
    } else if (!role.empty() && role != "operator") {
      r.Problem(table.get("role"), "person.role", "must be \"operator\" or \"observer\"");
    }
    person.groups = r.Strings(table, "person.", "groups");
    for (const std::string& group : person.groups) {
      if (!signing::IsValidKeyName(group)) {
        r.Problem(table.get("groups"), "person.groups", "\"" + group + "\" is not a group name");
      }
    }
    person.keys = r.Strings(table, "person.", "keys");
    for (const std::string& line : person.keys) {
      const uint32_t at = table.get("keys")->source().begin.line;
      const signing::KeyList parsed = signing::ParseAuthorizedKeys(line, "key");
      if (!parsed.errors.empty() || parsed.keys.size() != 1) {
        r.Problem(
            table.get("keys"), "person.keys",
            "not a public key line as talven-keygen prints it (line " + std::to_string(at) + ")");
      } else if (parsed.keys[0].name != person.name) {
        r.Problem(table.get("keys"), "person.keys",
                  "a key named \"" + parsed.keys[0].name + "\" for " + person.name);
      }
    }
    person.nkey = r.String(table, "person.", "nkey", false);
    inventory.people.push_back(std::move(person));
  });
}

void ReadRuleTables(Reader& r, const toml::table& root, Inventory& inventory) {
  r.Tables(root, "rule", [&](const toml::table& table) {
    r.OnlyKeys(table, "rule.", {"who", "commands", "bases"});
    Rule rule{r.Strings(table, "rule.", "who"), r.Strings(table, "rule.", "commands"),
              r.Strings(table, "rule.", "bases")};
    for (const auto& [key, values] :
         {std::pair{"who", &rule.who}, std::pair{"commands", &rule.commands},
          std::pair{"bases", &rule.bases}}) {
      if (values->empty()) r.Problem(&table, std::string("rule.") + key, "missing");
    }
    inventory.rules.push_back(std::move(rule));
  });
}

// The rules, here or in the file that [fleet] rules names (its [[rule]]
// tables alone), with that file's lines in its problems.
void ReadRules(Reader& r, const toml::table& root, const std::filesystem::path& folder,
               Inventory& inventory) {
  ReadRuleTables(r, root, inventory);
  const toml::table* fleet = root["fleet"].as_table();
  if (fleet == nullptr) return;
  const std::string name = r.String(*fleet, "fleet.", "rules", false);
  if (name.empty()) return;
  if (root.get("rule") != nullptr) {
    r.Problem(fleet->get("rules"), "fleet.rules", "rules here and in a file: keep one");
    return;
  }
  const std::string path = (folder / name).lexically_normal().string();
  const configfile::Parsed parsed = configfile::ParseFile(path);
  if (!parsed.root) {
    r.problems.push_back(configfile::Format(path, *parsed.problem));
    return;
  }
  Reader rules(path);
  rules.OnlyKeys(*parsed.root, "", {"rule"});
  ReadRuleTables(rules, *parsed.root, inventory);
  r.problems.insert(r.problems.end(), rules.problems.begin(), rules.problems.end());
}

// What no single table shows: a host, system name or address used twice,
// a person named twice, after a host or not at all.
void CheckWhole(Reader& r, const toml::table& root, Inventory& inventory) {
  std::map<std::string, uint32_t> hosts, names, addresses;
  const auto once = [&](std::map<std::string, uint32_t>& seen, const std::string& value,
                        const Agent& agent, const char* key, const char* what) {
    const std::string prefix = agent.station ? "station." : "system.";
    if (const auto [at, added] = seen.emplace(value, agent.line); !added) {
      r.ProblemAt(agent.line, prefix + key,
                  std::string(what) + " \"" + value + "\" is listed already on line " +
                      std::to_string(at->second));
    }
  };
  for (const Agent& agent : inventory.agents) {
    once(hosts, agent.host, agent, "host", "the host");
    once(names, agent.name, agent, "name", "the system name");
    once(addresses, agent.address, agent, "address", "the address");
  }
  std::set<std::string> people;
  for (const Person& person : inventory.people) {
    if (!people.insert(person.name).second) {
      r.Problem(&root, "person.name", "\"" + person.name + "\" is listed twice");
    }
    // Agents and people read their replies under talven.inbox.<name>.
    if (const auto host = hosts.find(person.name); host != hosts.end()) {
      r.ProblemAt(person.line, "person.name",
                  "\"" + person.name + "\" is the host on line " + std::to_string(host->second) +
                      ": a person and an agent would read each other's replies");
    }
  }
  for (const Station& station : inventory.stations) {
    for (const std::string& name : station.people) {
      const Person* person = inventory.FindPerson(name);
      if (person == nullptr) {
        r.Problem(&root, "station.people", station.host + ": no [[person]] named \"" + name + "\"");
      } else if (station.platform == Platform::Windows && person->nkey.empty()) {
        r.Problem(&root, "person.nkey",
                  name + " works on the Windows station " + station.host +
                      ": give the public NKey made there");
      }
    }
  }
}

}  // namespace

const Person* Inventory::FindPerson(const std::string& name) const {
  for (const Person& person : people) {
    if (person.name == name) return &person;
  }
  return nullptr;
}

std::string Inventory::ForHost(const std::string& setting, const std::string& host) {
  std::string value = setting;
  for (size_t at = value.find("{host}"); at != std::string::npos; at = value.find("{host}", at)) {
    value.replace(at, 6, host);
    at += host.size();
  }
  return value;
}

ReadInventory LoadInventory(const std::string& path) {
  ReadInventory result;
  configfile::Parsed parsed = configfile::ParseFile(path);
  if (!parsed.root) {
    result.problems.push_back(configfile::Format(path, *parsed.problem));
    return result;
  }
  const toml::table& root = *parsed.root;
  Reader r(path);
  r.OnlyKeys(root, "", {"fleet", "server", "system", "station", "person", "rule"});
  Inventory inventory;
  inventory.file = path;
  ReadFleet(r, root, inventory);
  ReadServers(r, root, inventory);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  ReadSystems(r, root, folder, inventory);
  ReadStations(r, root, inventory);
  ReadPeople(r, root, inventory);
  ReadRules(r, root, folder, inventory);
  CheckWhole(r, root, inventory);
  if (!r.problems.empty()) {
    result.problems = std::move(r.problems);
    return result;
  }
  result.inventory = std::move(inventory);
  return result;
}

}  // namespace fleet
