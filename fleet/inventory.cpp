/*
 * Reads the fleet's TOML file into an Inventory and checks it, collecting the problems so that one
 * run can show many of them. LoadInventory passes one reader of the root table through a function
 * for each kind of table; these check single values, fill the inventory even where a value is
 * wrong, and add to a shared list of problems. CheckWhole then compares the tables with each
 * other, so it has to follow them. The inventory is handed out only when no problem was found, and
 * code such as the generator relies on that.
 */
#include "inventory.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "configfile/table_reader.h"
#include "configfile/toml_file.h"
#include "signing/signing.h"

namespace fleet {
namespace {

constexpr size_t kMaxNameSize = 63;
constexpr size_t kMaxPersonSize = 64;

using configfile::LineOf;
using configfile::Problems;
using configfile::TableReader;

// One label of 1 to 63 characters, without dots, slashes or capitals; the name also serves as a
// directory under the generator's output. The test for empty comes first because front and back
// need at least one character.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxNameSize || host.front() == '-' || host.back() == '-') {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Checks each label between the dots. For "a.b" it takes "a", then from index 2 the rest, where
// substr cuts the overlong count at the end. An empty domain, "a..b" and "a." all fail, as each
// has an empty label.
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
           // The cast matters for bytes above 127: a negative char passed to isalnum is undefined
           // behaviour.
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

// The fleet table: the domain, the cluster's name and where files go; the
// name of the rules file, if any.
std::string ReadFleet(TableReader& root, Inventory& inventory) {
  const toml::table* table = root.Table("fleet");
  if (table == nullptr) {
    if (root.Node("fleet") == nullptr) root.Add("fleet", "is required: the domain and more");
    return {};
  }
  TableReader fleet(*table, "fleet", root.problems());
  fleet.Require("domain");
  if (std::optional<std::string> domain = fleet.String("domain")) {
    if (!IsDomain(*domain)) fleet.Add("domain", "not a DNS domain in lower case");
    inventory.domain = std::move(*domain);
  }
  if (std::optional<std::string> cluster = fleet.String("cluster")) {
    if (!IsHostName(*cluster)) fleet.Add("cluster", "not a name");
    inventory.cluster = std::move(*cluster);
  }
  if (const std::optional<int64_t> days = fleet.Integer("certificate_days", 1, 3650)) {
    inventory.certificateDays = *days;
  }
  const std::pair<const char*, std::string*> directories[] = {
      {"config_directory", &inventory.directories.config},
      {"server_directory", &inventory.directories.server},
      {"state_directory", &inventory.directories.state},
      {"log_directory", &inventory.directories.log}};
  for (const auto& [key, directory] : directories) {
    const std::optional<std::string> value = fleet.String(key);
    // A missing or empty setting leaves the default in place.
    if (!value || value->empty()) continue;
    // The slash is required because the generator joins the path straight to the host's directory.
    // The value may hold "{host}", which ForHost fills in later.
    if (value->front() != '/' || value->find_first_of("\"\\\n") != std::string::npos) {
      fleet.Add(key, "must be an absolute path");
      continue;
    }
    *directory = *value;
  }
  std::string rules = fleet.String("rules").value_or("");
  // Comes after the last key is read, here as in the other readers; a new key has to be read above
  // it.
  fleet.RejectUnknown();
  return rules;
}

void ReadServers(TableReader& root, Inventory& inventory) {
  // Host to the line that first listed it. Servers are compared only with each other, so one
  // machine may be both a server and a system; CheckWhole does not look at servers.
  std::map<std::string, uint32_t> hosts;
  root.Tables("server", [&](TableReader& table) {
    table.Require("host");
    table.Require("address");
    Server server{table.String("host").value_or(""), table.String("address").value_or("")};
    // A missing host has become an empty string here and is passed over, so that it is not called
    // malformed as well.
    if (!server.host.empty() && !IsHostName(server.host)) {
      table.Add("host", "not a host name (a-z, 0-9, -)");
    }
    if (!server.address.empty() && !IsIpAddress(server.address)) {
      table.Add("address", "not an IP address");
    }
    if (const auto [at, added] = hosts.emplace(server.host, table.Line()); !added) {
      table.Add("host",
                "\"" + server.host + "\" is listed already on line " + std::to_string(at->second));
    }
    table.RejectUnknown();
    inventory.servers.push_back(std::move(server));
  });
  // Servers with problems are added too, so an empty list means that no server table was read at
  // all.
  if (inventory.servers.empty()) root.Add("server", "is required: at least one [[server]]");
}

// The host, system name and address of a system or a station.
Agent ReadHost(TableReader& table) {
  Agent agent;
  agent.line = table.Line();
  table.Require("host");
  table.Require("address");
  agent.host = table.String("host").value_or("");
  if (!agent.host.empty() && !IsHostName(agent.host)) {
    table.Add("host", "not a host name (a-z, 0-9, -)");
  }
  agent.name = table.String("name").value_or("");
  // Without a name the host's own is used in capitals: "web1" becomes "WEB1".
  if (agent.name.empty()) agent.name = Upper(agent.host);
  if (!IsSystemName(agent.name)) table.Add("name", "1 to 63 letters, digits, - and _");
  agent.address = table.String("address").value_or("");
  if (!agent.address.empty() && !IsIpAddress(agent.address)) {
    table.Add("address", "not an IP address");
  }
  return agent;
}

void ReadSystems(TableReader& root, const std::filesystem::path& folder, Inventory& inventory) {
  root.Tables("system", [&](TableReader& table) {
    Agent agent = ReadHost(table);
    if (const std::optional<std::string> bases = table.String("bases"); bases && !bases->empty()) {
      // Relative to the folder of the inventory file, not to the current directory; an absolute
      // path replaces the folder. The file is first opened by the generator, so a missing one is
      // no problem here.
      agent.basesFile = (folder / *bases).lexically_normal().string();
    }
    table.RejectUnknown();
    inventory.agents.push_back(std::move(agent));
  });
}

void ReadStations(TableReader& root, Inventory& inventory) {
  root.Tables("station", [&](TableReader& table) {
    Agent agent = ReadHost(table);
    // Lets CheckWhole name the right table in its messages, since Linux stations and systems share
    // one list.
    agent.station = true;
    table.Require("people");
    Station station{agent.host, Platform::Linux, agent.address,
                    table.Strings("people").value_or(std::vector<std::string>{})};
    const std::string platform = table.String("platform").value_or("");
    if (platform == "windows") {
      station.platform = Platform::Windows;
    } else if (!platform.empty() && platform != "linux") {
      table.Add("platform", "must be \"linux\" or \"windows\"");
    }
    // The second test leaves a missing list to Require, so that it is not reported twice.
    if (station.people.empty() && table.Node("people") != nullptr) {
      table.Add("people", "is empty: the people who work there");
    }
    table.RejectUnknown();
    // A Windows station runs no agent: its tools name systems by address.
    if (station.platform == Platform::Linux) inventory.agents.push_back(agent);
    inventory.stations.push_back(std::move(station));
  });
}

// A person's public key lines, each as talven-keygen prints it, named after
// the person.
void ReadKeys(TableReader& table, Person& person) {
  person.keys = table.Strings("keys").value_or(std::vector<std::string>{});
  for (const std::string& line : person.keys) {
    const signing::KeyList parsed = signing::ParseAuthorizedKeys(line, "key");
    // Each string has to hold exactly one key: one with none or two is refused even if it parses
    // without error. This test also makes keys[0] below valid.
    if (!parsed.errors.empty() || parsed.keys.size() != 1) {
      table.Add("keys", "not a public key line as talven-keygen prints it");
    } else if (parsed.keys[0].name != person.name) {
      table.Add("keys", "a key named \"" + parsed.keys[0].name + "\" for " + person.name);
    }
  }
}

void ReadPeople(TableReader& root, Inventory& inventory) {
  root.Tables("person", [&](TableReader& table) {
    Person person;
    person.line = table.Line();
    table.Require("name");
    person.name = table.String("name").value_or("");
    if (!person.name.empty() && !IsPersonName(person.name)) {
      table.Add("name", "1 to 64 letters, digits, - and _");
    }
    // A missing role and "operator" both leave the value that Person starts with.
    const std::string role = table.String("role").value_or("");
    if (role == "observer") {
      person.role = Role::Observer;
    } else if (!role.empty() && role != "operator") {
      table.Add("role", "must be \"operator\" or \"observer\"");
    }
    person.groups = table.Strings("groups").value_or(std::vector<std::string>{});
    for (const std::string& group : person.groups) {
      if (!signing::IsValidKeyName(group)) {
        table.Add("groups", "\"" + group + "\" is not a group name");
      }
    }
    ReadKeys(table, person);
    // Optional for most people; CheckWhole asks for it from those who work on a Windows station.
    person.nkey = table.String("nkey").value_or("");
    table.RejectUnknown();
    inventory.people.push_back(std::move(person));
  });
}

void ReadRuleTables(TableReader& root, Inventory& inventory) {
  root.Tables("rule", [&](TableReader& table) {
    Rule rule;
    // Each key is paired with the list it fills, so all three get the same checks: the key must be
    // there and its list must not be empty.
    for (const auto& [key, values] :
         {std::pair{"who", &rule.who}, std::pair{"commands", &rule.commands},
          std::pair{"bases", &rule.bases}}) {
      table.Require(key);
      *values = table.Strings(key).value_or(std::vector<std::string>{});
      if (values->empty() && table.Node(key) != nullptr) table.Add(key, "is empty");
    }
    table.RejectUnknown();
    inventory.rules.push_back(std::move(rule));
  });
}

// The rules, here or in the file that [fleet] rules names (its [[rule]]
// tables alone), with that file's lines in its problems.
void ReadRules(TableReader& root, const std::string& name, const std::filesystem::path& folder,
               Inventory& inventory, std::vector<std::string>& lines) {
  ReadRuleTables(root, inventory);
  if (name.empty()) return;
  if (root.Node("rule") != nullptr) {
    root.Add("rule", "rules here and in the file [fleet] rules names: keep one");
    return;
  }
  const std::string path = (folder / name).lexically_normal().string();
  const configfile::Parsed parsed = configfile::ParseFile(path);
  if (!parsed.root) {
    lines.push_back(configfile::Format(path, *parsed.problem));
    return;
  }
  // A separate list of problems, so that the messages carry the path of the rules file; its lines
  // are passed back through `lines` and joined to the others by LoadInventory.
  Problems problems(path);
  TableReader rules(*parsed.root, "", problems);
  ReadRuleTables(rules, inventory);
  rules.RejectUnknown();
  for (std::string& line : problems.TakeLines()) lines.push_back(std::move(line));
}

// What no single table shows: a host, system name or address used twice,
// a person named twice, after a host or not at all.
void CheckWhole(Problems& problems, const toml::table& root, Inventory& inventory) {
  std::map<std::string, uint32_t> hosts, names, addresses;
  const auto once = [&](std::map<std::string, uint32_t>& seen, const std::string& value,
                        const Agent& agent, const char* key, const char* what) {
    const std::string prefix = agent.station ? "station." : "system.";
    if (const auto [at, added] = seen.emplace(value, agent.line); !added) {
      problems.Add(agent.line, prefix + key,
                   std::string(what) + " \"" + value + "\" is listed already on line " +
                       std::to_string(at->second));
    }
  };
  // Fills `hosts` before the people are checked against it below.
  for (const Agent& agent : inventory.agents) {
    once(hosts, agent.host, agent, "host", "the host");
    once(names, agent.name, agent, "name", "the system name");
    once(addresses, agent.address, agent, "address", "the address");
  }
  std::set<std::string> people;
  for (const Person& person : inventory.people) {
    if (!people.insert(person.name).second) {
      problems.Add(person.line, "person.name", "\"" + person.name + "\" is listed twice");
    }
    // Agents and people read their replies under talven.inbox.<name>.
    if (const auto host = hosts.find(person.name); host != hosts.end()) {
      problems.Add(person.line, "person.name",
                   "\"" + person.name + "\" is the host on line " + std::to_string(host->second) +
                       ": a person and an agent would read each other's replies");
    }
  }
  for (const Station& station : inventory.stations) {
    for (const std::string& name : station.people) {
      const Person* person = inventory.FindPerson(name);
      if (person == nullptr) {
        // A Station keeps no line of its own, so the message takes the root's and names the host.
        problems.Add(LineOf(root), "station.people",
                     station.host + ": no [[person]] named \"" + name + "\"");
      } else if (station.platform == Platform::Windows && person->nkey.empty()) {
        problems.Add(person->line, "person.nkey",
                     name + " works on the Windows station " + station.host +
                         ": give the public NKey made there");
      }
    }
  }
}

}  // namespace

// The pointer leads into `people` and is valid only until that vector changes; null when nobody
// has the name.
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
    // Goes on behind the inserted text, so that it is not searched again. "/etc/{host}/x" with
    // "web1" gives "/etc/web1/x"; a setting without the mark comes back unchanged and is the same
    // for each host.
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
  Problems problems(path);
  TableReader reader(root, "", problems);
  Inventory inventory;
  inventory.file = path;
  const std::string rules = ReadFleet(reader, inventory);
  ReadServers(reader, inventory);
  // Empty when the path is a bare file name, so that the files it names are then sought in the
  // current directory.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  ReadSystems(reader, folder, inventory);
  ReadStations(reader, inventory);
  ReadPeople(reader, inventory);
  std::vector<std::string> ruleFileLines;
  ReadRules(reader, rules, folder, inventory, ruleFileLines);
  reader.RejectUnknown();
  CheckWhole(problems, root, inventory);
  // Problems of the rules file count as well, and follow those of the inventory. On this way out
  // `result.inventory` is not set, so callers see the problems and no half-checked data.
  if (!problems.Empty() || !ruleFileLines.empty()) {
    result.problems = problems.TakeLines();
    for (std::string& line : ruleFileLines) result.problems.push_back(std::move(line));
    return result;
  }
  result.inventory = std::move(inventory);
  return result;
}

}  // namespace fleet
