/*
 * Turns an inventory into the files of every host under one output directory, and tells which
 * changed and what each host must then do. Plan gathers the files in memory, though the CA and the
 * agents' signing keys are made on disk on the way, since later files are built from them.
 * Generate compares the plan with the manifest of the last run, decides the actions while the old
 * files are still there, writes, deletes what is no longer wanted and replaces the manifest last.
 * CheckOutput later holds the files on disk against that manifest.
 */
#include "generate.h"

#include <configfile/toml_file.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "files.h"
#include "pki.h"
#include "render.h"
#include "signing/signing.h"

namespace fleet {
namespace {

constexpr mode_t kPublic = 0644;
// This mode also tells Plan's destructor which texts to wipe, so any file that holds a private key
// has to be added with it.
constexpr mode_t kPrivate = 0600;
constexpr const char* kManifest = "manifest";

// One file of a host: its path there, its mode and its text.
struct HostFile {
  std::string host;
  std::string path;
  mode_t mode = kPublic;
  std::string text;
};

struct ManifestEntry {
  mode_t mode = 0;
  std::string digest;
};
// "HOST\nPATH" -> entry.
using Manifest = std::map<std::pair<std::string, std::string>, ManifestEntry>;

// The path is absolute on the host and brings its own slash: "out", "web1" and "/etc/a.toml" give
// "out/web1/etc/a.toml".
std::string Place(const std::string& output, const std::string& host, const std::string& path) {
  return output + "/" + host + path;
}

// Lines "MODE SHA256 HOST PATH", the path last since it may hold spaces.
Manifest ReadManifest(const std::string& output) {
  Manifest manifest;
  std::istringstream in(ReadText(output + "/" + kManifest));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string mode, digest, host, path;
    // The first three fields end at white space, then the rest of the line is the path, blanks
    // inside it included. A line with fewer than four fields is skipped.
    if (!(fields >> mode >> digest >> host) || !std::getline(fields >> std::ws, path)) continue;
    // A line that is not ours counts as a file never written.
    unsigned bits = 0;
    const auto [end, error] = std::from_chars(mode.data(), mode.data() + mode.size(), bits, 8);
    if (error != std::errc() || end != mode.data() + mode.size() || bits > 07777) continue;
    manifest[{host, path}] = {static_cast<mode_t>(bits), digest};
  }
  return manifest;
}

std::string ManifestText(const Manifest& manifest) {
  std::string text;
  for (const auto& [where, entry] : manifest) {
    std::ostringstream mode;
    // Octal without a leading zero, as ReadManifest parses it: mode 0644 is written as 644 and
    // read back as the same bits.
    mode << std::oct << entry.mode;
    text += mode.str() + " " + entry.digest + " " + where.first + " " + where.second + "\n";
  }
  return text;
}

// The agent's signing key, made once in its host's tree; its public line.
std::string EnsureSigningKey(const std::string& file, const std::string& name, std::string& line) {
  // A key already in the tree is used again, because known_systems on the other hosts carries its
  // public half and a new key would no longer match it. If the file is there but cannot be loaded,
  // the run ends with the loader's error and the file is not replaced.
  if (std::filesystem::exists(file)) {
    const signing::LoadedKey loaded = signing::LoadPrivateKey(file);
    if (!loaded.key) return loaded.error;
    line = signing::PublicKeyLine(loaded.key->Public(), name);
    return {};
  }
  const std::string directory = std::filesystem::path(file).parent_path().string();
  if (std::string error = MakeDirectories(directory, 0755); !error.empty()) return error;
  const std::unique_ptr<signing::PrivateKey> key = signing::PrivateKey::Generate();
  if (!key) return "cannot make a key: the cryptographic library could not be set up";
  if (std::string error = signing::WritePrivateKeyFile(file, *key); !error.empty()) return error;
  line = signing::PublicKeyLine(key->Public(), name);
  return {};
}

// Collects the files of every host, issuing what TLS material is missing.
class Plan {
 public:
  Plan(const Inventory& inventory, std::string output)
      : inventory_(inventory),
        output_(std::move(output)),
        pki_(output_ + "/ca", static_cast<long>(inventory.certificateDays)) {}

  std::vector<HostFile> files;
  AgentKeys agentKeys;
  // Files of private keys the plan holds, wiped when it goes.
  ~Plan() {
    for (HostFile& file : files) {
      if (file.mode == kPrivate) configfile::Wipe(file.text);
    }
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  std::string Build() {
    // The authority comes first, since each AddTls below has a certificate issued by it.
    if (std::string error = MakeDirectory(output_ + "/ca", 0700); !error.empty()) return error;
    if (std::string error = pki_.EnsureAuthority(); !error.empty()) return error;
    for (const Server& server : inventory_.servers) {
      if (std::string error = AddServer(server); !error.empty()) return error;
    }
    for (const Agent& agent : inventory_.agents) {
      if (std::string error = AddAgent(agent); !error.empty()) return error;
    }
    for (const Station& station : inventory_.stations) {
      if (std::string error = AddStation(station); !error.empty()) return error;
    }
    // Now that every agent's key is known.
    const std::string known = KnownSystems(inventory_, agentKeys);
    const std::string authorized = AuthorizedKeys(inventory_);
    for (const Agent& agent : inventory_.agents) {
      const std::string config = Config(agent.host);
      Add(agent.host, config + "/known_systems", kPublic, known);
      Add(agent.host, config + "/authorized_keys", kPublic, authorized);
    }
    // Linux stations have had theirs in the loop above, because LoadInventory lists them among the
    // agents too.
    for (const Station& station : inventory_.stations) {
      if (station.platform == Platform::Windows)
        Add(station.host, "/talven/known_systems", kPublic, known);
    }
    return {};
  }

 private:
  std::string Config(const std::string& host) const {
    return Inventory::ForHost(inventory_.directories.config, host);
  }

  void Add(const std::string& host, const std::string& path, mode_t mode, std::string text) {
    files.push_back({host, path, mode, std::move(text)});
  }

  // The CA's certificate, and a key and certificate issued as `name`.
  std::string AddTls(const std::string& host, const std::string& directory, const std::string& name,
                     const std::string& as, const std::string& cn, const std::string& extensions) {
    // The host is part of the name, so a person who works at two stations gets a key of their own
    // at each: "ws1-person-ops" and "ws2-person-ops".
    const std::string issuedAs = host + "-" + as;
    bool issued = false;
    if (std::string error = pki_.Ensure(issuedAs, cn, extensions, issued); !error.empty()) {
      return error;
    }
    Add(host, directory + "/" + name + "-key.pem", kPrivate, ReadText(pki_.KeyFile(issuedAs)));
    Add(host, directory + "/" + name + "-cert.pem", kPublic,
        ReadText(pki_.CertificateFile(issuedAs)));
    // Added again at each call for the same host; Generate keeps the first entry for a host and
    // path and skips the others.
    Add(host, directory + "/ca.pem", kPublic, ReadText(pki_.AuthorityCertificate()));
    return {};
  }

  std::string AddServer(const Server& server) {
    const std::string directory = Inventory::ForHost(inventory_.directories.server, server.host);
    Add(server.host, directory + "/nats-server.conf", kPublic, ServerConfig(inventory_, server));
    return AddTls(server.host, directory, "server", "server", server.host,
                  ServerExtensions(inventory_, server));
  }

  std::string AddAgent(const Agent& agent) {
    const std::string config = Config(agent.host);
    std::string bases;
    if (!agent.basesFile.empty()) {
      // Checked as TOML of its own, so that a broken file is named here.
      const configfile::Parsed parsed = configfile::ParseFile(agent.basesFile);
      if (!parsed.root) return configfile::Format(agent.basesFile, *parsed.problem);
      bases = ReadText(agent.basesFile);
    }
    Add(agent.host, config + "/svcagent.toml", kPublic, AgentConfig(inventory_, agent, bases));
    std::string line;
    const std::string key = Place(output_, agent.host, config + "/svcagent.key");
    if (std::string error = EnsureSigningKey(key, "svcagent-" + agent.host, line); !error.empty()) {
      return error;
    }
    agentKeys[agent.host] = line;
    // The key lies at this place in the tree already, but it has to be in the plan to enter the
    // manifest; otherwise CheckOutput would not look at it. Its path follows the configuration
    // directory, so a change of that setting makes a new key.
    Add(agent.host, config + "/svcagent.key", kPrivate, ReadText(key));
    const std::string user = AgentUser(inventory_, agent);
    return AddTls(agent.host, config, "agent", "agent", user, ClientExtensions(user));
  }

  std::string AddStation(const Station& station) {
    const bool windows = station.platform == Platform::Windows;
    const std::string config = windows ? "/talven" : Config(station.host);
    for (size_t i = 0; i < station.people.size(); ++i) {
      // The pointer is followed unchecked: LoadInventory gives no inventory in which a station
      // names a person who is not listed.
      const Person& person = *inventory_.FindPerson(station.people[i]);
      // The first person's is the station's default file.
      const std::string name = i == 0 ? "wtlipc.toml" : "wtlipc-" + person.name + ".toml";
      Add(station.host, config + "/" + name, kPublic, ToolsConfig(inventory_, station, person));
      if (windows) continue;
      const std::string user = PersonUser(inventory_, person);
      if (std::string error = AddTls(station.host, config, person.name, "person-" + person.name,
                                     user, ClientExtensions(user));
          !error.empty()) {
        return error;
      }
    }
    return {};
  }

  const Inventory& inventory_;
  // Must stay declared before pki_, which the constructor builds from it; members are initialized
  // in the order of declaration.
  std::string output_;
  Pki pki_;
};

// What a host must do after its changed files are in place.
std::vector<std::string> Actions(const std::vector<HostFile>& changed, const Manifest& old,
                                 const std::string& output) {
  std::set<std::string> actions;
  for (const HostFile& file : changed) {
    // The file's name alone decides, so a new kind of file that needs a reload or restart has to
    // be added here. Others, such as ca.pem and the tools' files, ask for nothing, and the set
    // keeps one copy of each action.
    const std::string name = std::filesystem::path(file.path).filename().string();
    if (name == "nats-server.conf" || name.rfind("server-", 0) == 0) {
      actions.insert("nats-server --signal reload");
    } else if (name == "svcagent.toml") {
      // The rules and bases are read again on a reload; the messaging
      // settings above them only at start.
      const std::string before = ReadText(Place(output, file.host, file.path));
      // The part before the first [authorization table. If that part is the same in the file still
      // on disk and in the new text, only what follows has changed and a reload will do; without
      // such a table the whole texts are compared. A file the old manifest does not list leads to
      // a restart in any case.
      const auto head = [](const std::string& text) {
        return text.substr(0, text.find("\n[authorization"));
      };
      const bool known = old.count({file.host, file.path}) != 0;
      actions.insert(known && head(before) == head(file.text) ? "systemctl reload svcagentd"
                                                              : "systemctl restart svcagentd");
    } else if (name == "known_systems" || name == "authorized_keys" || name == "svcagent.key" ||
               name.rfind("agent-", 0) == 0) {
      actions.insert("systemctl restart svcagentd");
    }
  }
  // A restart reads the rules too.
  if (actions.count("systemctl restart svcagentd") != 0)
    actions.erase("systemctl reload svcagentd");
  return {actions.begin(), actions.end()};
}

}  // namespace

Outcome Generate(const Inventory& inventory, const std::string& output) {
  Outcome outcome;
  if (outcome.error = MakeDirectory(output, 0700); !outcome.error.empty()) return outcome;
  const Manifest old = ReadManifest(output);
  Plan plan(inventory, output);
  if (outcome.error = plan.Build(); !outcome.error.empty()) return outcome;

  Manifest manifest;
  std::map<std::string, std::vector<HostFile>> changed;
  std::set<std::string> hosts;
  for (const HostFile& file : plan.files) {
    hosts.insert(file.host);
    const ManifestEntry entry{file.mode, Sha256Hex(file.text)};
    const auto [at, added] = manifest.emplace(std::pair{file.host, file.path}, entry);
    if (!added) continue;  // the CA's certificate, once per host
    // Changed means different from the last manifest, not from the disk. A file edited by hand is
    // put back by WriteIfChanged below, but is not reported as a change and brings no action.
    const auto before = old.find({file.host, file.path});
    if (before == old.end() || before->second.digest != entry.digest ||
        before->second.mode != entry.mode) {
      changed[file.host].push_back(file);
    }
    // WriteIfChanged makes the directories below this one with 0755, so it is this mode and the
    // output directory's that keep other users from the tree.
    if (outcome.error = MakeDirectory(output + "/" + file.host, 0700); !outcome.error.empty()) {
      return outcome;
    }
  }
  // The actions look at the files as they were: decide them before writing.
  std::map<std::string, std::vector<std::string>> actions;
  for (const auto& [host, files] : changed) actions[host] = Actions(files, old, output);
  for (const HostFile& file : plan.files) {
    outcome.error = WriteIfChanged(Place(output, file.host, file.path), file.text, file.mode);
    if (!outcome.error.empty()) return outcome;
  }
  std::set<std::string> oldHosts;
  for (const auto& [where, entry] : old) oldHosts.insert(where.first);
  for (const std::string& host : hosts) {
    if (changed.count(host) == 0) continue;
    HostChange change{host, oldHosts.count(host) == 0, {}, {}, actions[host]};
    for (const HostFile& file : changed[host]) change.files.push_back(file.path);
    outcome.changes.push_back(std::move(change));
  }
  // What the last run wrote and this plan lacks is deleted, an agent's signing key included: a
  // host taken out of the inventory and put back later gets a new key. A host that is gone
  // entirely is reported with its removed files and no actions.
  for (const auto& [where, entry] : old) {
    if (manifest.count(where) != 0) continue;
    const std::string& host = where.first;
    const auto at = std::find_if(outcome.changes.begin(), outcome.changes.end(),
                                 [&host](const HostChange& c) { return c.host == host; });
    // Valid for this round alone, since a later emplace_back may move the vector's elements.
    HostChange& change =
        at != outcome.changes.end()
            ? *at
            : outcome.changes.emplace_back(HostChange{where.first, false, {}, {}, {}});
    change.removed.push_back(where.second);
    std::filesystem::remove(Place(output, where.first, where.second));
  }
  // Written last, so that after a run that failed earlier the next one still compares with the old
  // manifest and reports the changes again.
  outcome.error = WriteIfChanged(output + "/" + kManifest, ManifestText(manifest), kPublic);
  return outcome;
}

std::vector<std::string> CheckOutput(const std::string& output) {
  std::vector<std::string> problems;
  const Manifest manifest = ReadManifest(output);
  if (manifest.empty())
    return {output + "/" + kManifest + ": missing or empty: run talven-fleet first"};
  for (const auto& [where, entry] : manifest) {
    const std::string file = Place(output, where.first, where.second);
    // At most one problem is given for each file, in the order missing, edited, mode. A file that
    // cannot be read counts as empty text, so it shows as edited unless it was written empty.
    // Files the manifest does not list are not looked at.
    const int mode = FileMode(file);
    if (mode < 0) {
      problems.push_back(where.first + ": " + where.second + ": missing");
    } else if (Sha256Hex(ReadText(file)) != entry.digest) {
      problems.push_back(where.first + ": " + where.second + ": edited since it was written");
    } else if (mode != static_cast<int>(entry.mode)) {
      std::ostringstream text;
      text << where.first << ": " << where.second << ": mode " << std::oct << mode << ", expected "
           << entry.mode;
      problems.push_back(text.str());
    }
  }
  return problems;
}

}  // namespace fleet
