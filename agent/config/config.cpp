// Reads the agent's TOML file with toml++. Every key is checked for its name,
// type and range; problems are collected, not thrown, so that one run of
// --check lists them all.
#include "config/config.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string_view>

#include "configfile/table_reader.h"
#include "configfile/toml_file.h"
#include "messaging/network_address.h"
#include "platform/parse_number.h"
#include "protocol/svcmgr.h"
#include "signing/key_name.h"

namespace agent {
namespace {

// One day, 86400000 ms, which fits a uint32_t, so the casts of values read with this bound lose
// nothing.
constexpr int64_t kMaxTimeoutMs = 24 * 3600 * 1000;

struct SignalName {
  const char* name;
  int number;
};
// Names stand here without "SIG", since SignalByName strips that prefix before it compares. The
// error text in ReadProcess repeats the list and has to change with it.
constexpr std::array<SignalName, 7> kSignals{{{"TERM", SIGTERM},
                                              {"INT", SIGINT},
                                              {"HUP", SIGHUP},
                                              {"QUIT", SIGQUIT},
                                              {"USR1", SIGUSR1},
                                              {"USR2", SIGUSR2},
                                              {"KILL", SIGKILL}}};

using configfile::LineOf;
using configfile::Problems;
using configfile::TableReader;

// The problems as the agent reports them, in the order found.
std::vector<ConfigError> ErrorsOf(Problems& problems) {
  // The texts are moved out of the collected problems, so this is called once nothing more will be
  // added to them.
  std::vector<ConfigError> errors;
  for (configfile::Problem& problem : problems.Take()) {
    errors.push_back(
        {problems.File(), problem.line, std::move(problem.key), std::move(problem.text)});
  }
  return errors;
}

std::optional<std::string> FindInPath(const std::string& name, const std::string& searchPath) {
  std::stringstream directories(searchPath);
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    // Empty and relative entries are skipped, so a hit is an absolute path that does not depend on
    // the working directory. With "bin::/usr/bin" and the name "sh", the one candidate is
    // "/usr/bin/sh".
    if (directory.empty() || directory[0] != '/') continue;
    const std::string candidate = directory + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Fills process.command with the program and its arguments. Item 0 ends up as an absolute path,
// either as written or as found in the search path; otherwise a problem is recorded.
void ReadCommand(TableReader& reader, const LoadOptions& options, ProcessSettings& process) {
  const toml::node* node = reader.Typed("command", toml::node_type::array);
  if (!node) {
    reader.Require("command");
    return;
  }
  const std::string key = reader.KeyPath("command");
  const toml::array& array = *node->as_array();
  if (array.empty()) {
    reader.problems().Add(LineOf(*node), key, "must name a program");
    return;
  }
  for (const toml::node& item : array) {
    // A TOML string can hold a zero byte, written as an escape, but a program receives its
    // arguments as C strings, which end at the first one.
    if (!item.is_string() || item.as_string()->get().find('\0') != std::string::npos) {
      reader.problems().Add(LineOf(item), key, "every item must be a string without zero bytes");
      return;
    }
    process.command.push_back(item.as_string()->get());
  }
  // A reference, so that a path found below replaces the bare name in place and the arguments
  // after it stay as they are: "sleep", "5" becomes "/usr/bin/sleep", "5" when it is found there.
  std::string& program = process.command[0];
  if (program.empty()) {
    reader.problems().Add(LineOf(*node), key, "the program name is empty");
  } else if (program.find('/') == std::string::npos) {
    // The search uses the path from the load options, not a PATH set in this process's own
    // environment table, which has not been read yet at this point.
    const std::optional<std::string> found = FindInPath(program, options.searchPath);
    if (!found) {
      reader.problems().Add(LineOf(*node), key, "\"" + program + "\" is not in the search path");
      return;
    }
    program = *found;
  } else if (program[0] != '/') {
    // Reached by a relative path with a slash, such as "bin/server". An absolute path is taken as
    // it stands, without a check here that the file exists.
    reader.problems().Add(LineOf(*node), key, "a program path must be absolute");
  }
}

// Reads every variable even after a bad one, so that each faulty entry gets its own problem.
void ReadEnvironment(TableReader& reader, ProcessSettings& process) {
  const toml::node* node = reader.Typed("environment", toml::node_type::table);
  if (node) {
    for (auto&& [name, value] : *node->as_table()) {
      const std::string key = reader.KeyPath("environment." + std::string(name.str()));
      // The length 2 is given by hand because a view built from the bare literal would stop before
      // the zero byte. An "=" is refused since it separates name and value in an environment
      // entry.
      if (name.str().empty() ||
          name.str().find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
        reader.problems().Add(LineOf(value), key, "not a valid variable name");
      } else if (!value.is_string() || value.as_string()->get().find('\0') != std::string::npos) {
        reader.problems().Add(LineOf(value), key, "expected a string without zero bytes");
      } else {
        process.environment[std::string(name.str())] = value.as_string()->get();
      }
    }
  }
  // Stands outside the block above so that PATH is set even without an environment table.
  // try_emplace leaves a PATH from the file untouched.
  process.environment.try_emplace("PATH", kDefaultProcessPath);
}

// Turns the user and group names into ids while the file is read, so a name that cannot be
// resolved shows up as a config problem and not at the start of the process.
void ReadIdentity(TableReader& reader, const LoadOptions& options, ProcessSettings& process) {
  const std::optional<std::string> user = reader.String("user");
  const std::optional<std::string> group = reader.String("group");
  // Without root, the presence of either key is a problem, whatever its value. The first one found
  // ends the function, so a file with both keys gets one problem here.
  for (const char* key : {"user", "group"}) {
    if (reader.Node(key) && !options.runningAsRoot) {
      reader.problems().Add(LineOf(*reader.Node(key)), reader.KeyPath(key),
                            "only an agent running as root can switch users");
      return;
    }
  }
  if (user) {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // getpwnam_r can return 0 and still leave the result null, which means there is no such user;
    // both have to be tested. The strings of the entry live in the buffer, the numeric ids are
    // copied out below.
    if (getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      reader.problems().Add(LineOf(*reader.Node("user")), reader.KeyPath("user"),
                            "no such user \"" + *user + "\"");
    } else {
      process.user = *user;
      process.uid = found->pw_uid;
      // The user's primary group serves as the default. With no user key, uid and gid keep what
      // ProcessSettings gives them.
      process.gid = found->pw_gid;
    }
  }
  // Comes after the user so that an explicit group replaces the user's primary one; in the
  // opposite order the user's group would win.
  if (group) {
    std::array<char, 4096> buffer{};
    // The word struct is needed because the local variable of the same name hides the type.
    struct group entry {};
    struct group* found = nullptr;
    if (getgrnam_r(group->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      reader.problems().Add(LineOf(*reader.Node("group")), reader.KeyPath("group"),
                            "no such group \"" + *group + "\"");
    } else {
      process.gid = found->gr_gid;
    }
  }
}

// Reads one process table. A key that is absent or faulty leaves its field at the default from
// ProcessSettings, and reading goes on, so one pass gathers the problems of all keys.
ProcessSettings ReadProcess(TableReader& reader, const LoadOptions& options) {
  ProcessSettings process;
  ReadCommand(reader, options, process);
  if (auto directory = reader.String("directory")) {
    if (directory->empty() || (*directory)[0] != '/') {
      // Node can be dereferenced here because String has just returned a value for the same key.
      // The same holds wherever a problem is reported after a successful read.
      reader.problems().Add(LineOf(*reader.Node("directory")), reader.KeyPath("directory"),
                            "must be an absolute path");
    } else {
      process.directory = *directory;
    }
  }
  ReadEnvironment(reader, process);
  ReadIdentity(reader, options, process);
  if (auto name = reader.String("stop_signal")) {
    if (auto number = SignalByName(*name)) {
      process.stopSignal = *number;
    } else {
      reader.problems().Add(
          LineOf(*reader.Node("stop_signal")), reader.KeyPath("stop_signal"),
          "unknown signal \"" + *name + "\" (TERM, INT, HUP, QUIT, USR1, USR2 or KILL)");
    }
  }
  // Zero is allowed for the stop timeout and the settle time, while the ready timeout below starts
  // at 1.
  if (auto timeout = reader.Integer("stop_timeout_ms", 0, kMaxTimeoutMs)) {
    process.stopTimeoutMs = static_cast<uint32_t>(*timeout);
  }
  if (auto settle = reader.Integer("settle_ms", 0, kMaxTimeoutMs)) {
    process.settleMs = static_cast<uint32_t>(*settle);
  }
  // The range keeps the value within a uint16_t, so the cast cannot wrap, and leaves out port 0.
  // Without the key readyPort keeps its default.
  if (auto port = reader.Integer("ready_port", 1, 65535)) {
    process.readyPort = static_cast<uint16_t>(*port);
  }
  if (auto timeout = reader.Integer("ready_timeout_ms", 1, kMaxTimeoutMs)) {
    process.readyTimeoutMs = static_cast<uint32_t>(*timeout);
  }
  // Comes after all reads, because the call is given no list of keys. Read a new key above this
  // line.
  reader.RejectUnknown();
  return process;
}

void ReadProcesses(TableReader& reader, const LoadOptions& options, BaseConfig& base) {
  const toml::node* node = reader.Typed("process", toml::node_type::array);
  if (!node) {
    reader.Require("process");
    return;
  }
  const toml::array& array = *node->as_array();
  if (array.empty()) reader.problems().Add(LineOf(*node), reader.KeyPath("process"), "is empty");
  for (size_t i = 0; i < array.size(); ++i) {
    // Positions in messages count from 1, so array[0] of the second base is reported as
    // base[2].process[1].
    const std::string path = reader.KeyPath("process[" + std::to_string(i + 1) + "]");
    if (!array[i].is_table()) {
      reader.problems().Add(LineOf(array[i]), path, "expected a table ([[base.process]])");
      continue;
    }
    // The nested reader writes to the same problem list as its parent, so problems at every depth
    // end up in one report.
    TableReader processReader(*array[i].as_table(), path, reader.problems());
    // A process with problems is added too. That does no harm, since LoadConfig hands out no
    // config once any problem is recorded.
    base.processes.push_back(ReadProcess(processReader, options));
  }
}

void ReadSystemd(TableReader& reader, BaseConfig& base) {
  const toml::node* units = reader.Typed("units", toml::node_type::array);
  if (!units) {
    reader.Require("units");
  } else {
    for (const toml::node& unit : *units->as_array()) {
      if (!unit.is_string() || unit.as_string()->get().empty() ||
          unit.as_string()->get().find('\0') != std::string::npos) {
        reader.problems().Add(LineOf(unit), reader.KeyPath("units"),
                              "every unit must be a non-empty string");
        continue;
      }
      base.systemd.units.push_back(unit.as_string()->get());
    }
    // Tests the array as written, not the units collected. A list of nothing but bad entries is
    // therefore reported entry by entry and not called empty as well.
    if (units->as_array()->empty()) {
      reader.problems().Add(LineOf(*units), reader.KeyPath("units"), "is empty");
    }
  }
  // Starts at 1, so a wait of zero cannot be configured. The backend uses this value for each bus
  // call as well as for each job.
  if (auto timeout = reader.Integer("job_timeout_ms", 1, kMaxTimeoutMs)) {
    base.systemd.jobTimeoutMs = static_cast<uint32_t>(*timeout);
  }
  // Taken without a check of its form. An empty string has the same effect as leaving the key out:
  // the system bus.
  if (auto bus = reader.String("bus")) base.systemd.busAddress = *bus;
}

// One of `names` (their index), or a problem that lists them.
std::optional<size_t> Choice(TableReader& reader, std::string_view key,
                             const std::vector<std::string>& names) {
  // No value means no choice, and the caller keeps its default. Comparison is exact, so "Always"
  // does not match "always".
  const std::optional<std::string> value = reader.String(key);
  if (!value) return std::nullopt;
  for (size_t i = 0; i < names.size(); ++i) {
    if (*value == names[i]) return i;
  }
  std::string listed;
  // Joins the quoted names with commas; the first gets no comma because the text is still empty.
  // The boot key yields "wanted", "start", "never".
  for (const std::string& name : names) listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
  reader.Add(key, "must be one of " + listed);
  return std::nullopt;
}

// The restart and boot keys of a process base.
void ReadRestartPolicy(TableReader& reader, RestartPolicy& policy) {
  // The index becomes the enum value, so the order of the words must agree with the values of
  // RestartMode: "on-failure" is 1. The same goes for BootMode below. Adding a word in the middle
  // shifts the meaning of those after it.
  if (auto mode = Choice(reader, "restart", {"never", "on-failure", "always"})) {
    policy.mode = static_cast<RestartMode>(*mode);
  }
  if (auto boot = Choice(reader, "boot", {"wanted", "start", "never"})) {
    policy.boot = static_cast<BootMode>(*boot);
  }
  if (auto delay = reader.Integer("restart_delay_ms", 0, kMaxRestartDelayMs)) {
    policy.delayMs = static_cast<uint32_t>(*delay);
    // Keeps the ceiling at or above the delay when just the delay is given. If the ceiling stood
    // at 60000, a delay of 90000 would lift it to 90000.
    policy.delayMaxMs = std::max(policy.delayMaxMs, policy.delayMs);
  }
  // Must follow the delay, because it is compared with the value in force, be it from the file or
  // the default. With a delay of 5000, a ceiling of 4000 is a problem and 5000 is accepted.
  if (auto ceiling = reader.Integer("restart_delay_max_ms", 0, kMaxRestartDelayMs)) {
    if (*ceiling < policy.delayMs) {
      reader.Add("restart_delay_max_ms", "must not be below restart_delay_ms");
    } else {
      policy.delayMaxMs = static_cast<uint32_t>(*ceiling);
    }
  }
  if (auto burst = reader.Integer("restart_burst", 1, kMaxRestartBurst)) {
    policy.burst = static_cast<uint32_t>(*burst);
  }
  if (auto window = reader.Integer("restart_window_ms", 1, kMaxRestartWindowMs)) {
    policy.windowMs = static_cast<uint32_t>(*window);
  }
}

// Returns nothing when the backend is missing or unknown, as the remaining keys cannot be
// interpreted then. A bad name does not stop the reading: the base comes back with an empty name,
// its other keys checked.
std::optional<BaseConfig> ReadBase(TableReader& reader, const LoadOptions& options) {
  BaseConfig base;
  const std::optional<std::string> name = reader.String("name");
  if (!name) {
    reader.Require("name");
  } else if (name->empty() || name->size() > 255) {
    reader.problems().Add(LineOf(*reader.Node("name")), reader.KeyPath("name"),
                          "must be 1 to 255 bytes long");
  } else {
    base.name = *name;
  }
  const std::optional<std::string> backend = reader.String("backend");
  if (!backend) {
    reader.Require("backend");
    reader.RejectUnknown();
    return std::nullopt;
  }
  if (*backend == "process") {
    base.backend = BackendKind::Process;
    ReadProcesses(reader, options, base);
    // Read for process bases alone, so in a systemd base a key such as "restart" is left for
    // RejectUnknown to report.
    ReadRestartPolicy(reader, base.restart);
  } else if (*backend == "systemd") {
    base.backend = BackendKind::Systemd;
    ReadSystemd(reader, base);
  } else {
    reader.problems().Add(LineOf(*reader.Node("backend")), reader.KeyPath("backend"),
                          "must be \"process\" or \"systemd\"");
    reader.RejectUnknown();
    return std::nullopt;
  }
  reader.RejectUnknown();
  return base;
}

void ReadBases(TableReader& reader, const LoadOptions& options, AgentConfig& config) {
  const toml::node* node = reader.Typed("base", toml::node_type::array);
  // A file without any base is accepted: no problem is recorded and the list stays empty.
  if (!node) return;
  std::set<std::string> names;
  const toml::array& array = *node->as_array();
  if (array.size() > kMaxBases) {
    // Each base has a thread of its own: beyond the bound, the system's
    // limit on threads would refuse some of them.
    reader.problems().Add(LineOf(array[kMaxBases]), "base[" + std::to_string(kMaxBases + 1) + "]",
                          "too many bases: " + std::to_string(array.size()) +
                              " declared, at most " + std::to_string(kMaxBases) + " are served");
    // None of the bases is read in this case, so problems inside them come to light after the
    // number has been brought down.
    return;
  }
  for (size_t i = 0; i < array.size(); ++i) {
    const std::string path = "base[" + std::to_string(i + 1) + "]";
    if (!array[i].is_table()) {
      reader.problems().Add(LineOf(array[i]), path, "expected a table ([[base]])");
      continue;
    }
    TableReader baseReader(*array[i].as_table(), path, reader.problems());
    std::optional<BaseConfig> base = ReadBase(baseReader, options);
    // The reason has already been recorded by ReadBase. Skipping here also keeps several nameless
    // bases from being reported as duplicates of each other.
    if (!base || base->name.empty()) continue;
    // insert reports whether the name was new, so the first base keeps the name and a later one is
    // the duplicate. Names differ by case, as the comparison is bytewise.
    if (!names.insert(base->name).second) {
      reader.problems().Add(LineOf(array[i]), path + ".name",
                            "base \"" + base->name + "\" is declared twice");
      continue;
    }
    config.bases.push_back(std::move(*base));
  }
}

// A time a base may take that the tools do not wait for: a command still
// running here when they give up is reported to them as failed.
void WarnBeyondToolsWait(const toml::table& table, const std::string& path,
                         std::initializer_list<const char*> keys, Problems& warnings) {
  for (const char* key : keys) {
    const toml::node* node = table.get(key);
    // A missing key or a value that is no integer gives nothing and is passed over; wrong types
    // are the business of the readers. Defaults are not looked at, so a warning concerns a value
    // written in the file.
    const std::optional<int64_t> ms = node ? node->value<int64_t>() : std::nullopt;
    // A time equal to the wait passes without a warning; one millisecond more is warned about.
    if (!ms || *ms <= protocol::kToolsReplyWaitMs) continue;
    warnings.Add(LineOf(*node), path + "." + key,
                 std::to_string(*ms) + " ms is longer than the " +
                     std::to_string(protocol::kToolsReplyWaitMs) +
                     " ms svcup and svcdown wait for a reply: they would report a command "
                     "still running here as failed, unless the stations' [timeouts] give "
                     "SvcMgr longer");
  }
}

// Walks the parsed table and not the finished config, because the line numbers are in the nodes.
// Entries of the wrong type are skipped without a word, which lets it run on a file that has
// problems as well.
void WarnBeyondToolsWait(const toml::table& root, Problems& warnings) {
  const toml::array* bases = root["base"].as_array();
  if (bases == nullptr) return;
  for (size_t i = 0; i < bases->size(); ++i) {
    const toml::table* base = (*bases)[i].as_table();
    if (base == nullptr) continue;
    const std::string path = "base[" + std::to_string(i + 1) + "]";
    WarnBeyondToolsWait(*base, path, {"job_timeout_ms"}, warnings);
    const toml::array* processes = (*base)["process"].as_array();
    // The null test sits in the loop condition because a base without processes, such as a systemd
    // one, has no such array.
    for (size_t j = 0; processes != nullptr && j < processes->size(); ++j) {
      if (const toml::table* process = (*processes)[j].as_table()) {
        WarnBeyondToolsWait(*process, path + ".process[" + std::to_string(j + 1) + "]",
                            {"stop_timeout_ms", "settle_ms", "ready_timeout_ms"}, warnings);
      }
    }
  }
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values other than EOF, and a byte above 127 is negative
  // where char is signed; hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Reads the table that gives systems a name by their network address. Both the table and its names
// are optional, and an entry that fails a check is reported and left out while the rest are still
// read.
void ReadNetMgr(TableReader& reader, AgentConfig& config) {
  const toml::node* node = reader.Typed("netmgr", toml::node_type::table);
  if (!node) return;
  TableReader netmgr(*node->as_table(), "netmgr", reader.problems());
  if (const toml::node* names = netmgr.Typed("names", toml::node_type::table)) {
    for (auto&& [address, value] : *names->as_table()) {
      // The address is shown in quotes, as it has to be written in the file: a bare TOML key
      // cannot contain colons.
      const std::string key = "netmgr.names.\"" + std::string(address.str()) + "\"";
      const std::string text(address.str());
      if (!messaging::SplitAddressKey(text) || text.find('\0') != std::string::npos) {
        reader.problems().Add(LineOf(value), key, "expected a key of the form TYPE::ADDRESS");
        continue;
      }
      if (!value.is_string() || value.as_string()->get().empty() ||
          value.as_string()->get().size() > 255 ||
          value.as_string()->get().find('\0') != std::string::npos) {
        reader.problems().Add(LineOf(value), key, "expected a system name of 1 to 255 bytes");
        continue;
      }
      // Stored under the normalized form of the address, so a lookup has to normalize its key in
      // the same way. Two spellings with the same normalized form share one entry.
      config.netmgrNames[messaging::NormalizedAddressKey(text)] = value.as_string()->get();
    }
  }
  netmgr.RejectUnknown();
}

// A list of strings each of which `valid` accepts; `what` says what they
// must be.
std::optional<std::vector<std::string>> Words(TableReader& reader, std::string_view key,
                                              bool (*valid)(std::string_view), const char* what) {
  const toml::node* node = reader.Typed(key, toml::node_type::array);
  if (!node) {
    // Makes the list mandatory wherever this function is used: a rule has to give who, commands
    // and bases.
    reader.Require(key);
    return std::nullopt;
  }
  std::vector<std::string> words;
  for (const toml::node& element : *node->as_array()) {
    if (!element.is_string() || !valid(element.as_string()->get())) {
      reader.problems().Add(LineOf(element), reader.KeyPath(key), what);
      // One bad element discards the whole list, so a caller does not go on with a shortened one.
      // Later elements are not examined.
      return std::nullopt;
    }
    words.push_back(element.as_string()->get());
  }
  // An empty list is reported but still returned, so the caller goes on to check the rest. The
  // recorded problem is enough to fail the load.
  if (words.empty()) reader.problems().Add(LineOf(*node), reader.KeyPath(key), "is empty");
  return words;
}

// The "@" of a group is taken off before the check, so "@ops" is valid if "ops" is. Whether the
// group exists is tested later, in ReadRules.
bool IsWho(std::string_view who) {
  return who == "*" || signing::IsValidKeyName(who.starts_with("@") ? who.substr(1) : who);
}
// The words must be spelled as AccessPolicy compares them, in lower case; a new command has to be
// added here before a rule can name it.
bool IsCommandWord(std::string_view word) {
  return word == "*" || word == "start" || word == "stop" || word == "status";
}
// AccessPolicy hands the pattern to fnmatch as a C string, so a zero byte would cut it short and
// could make it match other bases than written.
bool IsBasePattern(std::string_view pattern) {
  return !pattern.empty() && pattern.size() <= 255 && pattern.find('\0') == std::string::npos;
}
// Applied to the members of a group, which are meant to be keys: AccessPolicy does not expand a
// group named inside another.
bool IsKeyNameWord(std::string_view name) { return signing::IsValidKeyName(name); }

// Expects the groups to be filled in already, since it checks every "@group" against them.
void ReadRules(TableReader& reader, AuthorizationConfig& authorization) {
  const toml::node* node = reader.Typed("rule", toml::node_type::array);
  if (!node) return;
  const toml::array& array = *node->as_array();
  for (size_t i = 0; i < array.size(); ++i) {
    const std::string path = "authorization.rule[" + std::to_string(i + 1) + "]";
    if (!array[i].is_table()) {
      reader.problems().Add(LineOf(array[i]), path, "expected a table ([[authorization.rule]])");
      continue;
    }
    TableReader rule(*array[i].as_table(), path, reader.problems());
    auto who = Words(rule, "who", IsWho, "each must be a key name, @group or \"*\"");
    auto commands = Words(rule, "commands", IsCommandWord,
                          "each must be \"start\", \"stop\", \"status\" or \"*\"");
    auto bases = Words(rule, "bases", IsBasePattern, "each must be a base name or pattern");
    // Called before the incomplete rule is skipped, so that a misspelled key is reported along
    // with the missing one it was meant to be.
    rule.RejectUnknown();
    if (!who || !commands || !bases) continue;
    for (const std::string& w : *who) {
      // A group whose member list was rejected is not in the map either, so a rule that uses it
      // gets this problem in addition.
      if (w.starts_with("@") && authorization.groups.count(w.substr(1)) == 0) {
        reader.problems().Add(LineOf(array[i]), path + ".who", "no group " + w.substr(1));
      }
    }
    authorization.rules.push_back({std::move(*who), std::move(*commands), std::move(*bases)});
  }
}

void ReadAuthorization(TableReader& reader, AgentConfig& config) {
  const toml::node* node = reader.Typed("authorization", toml::node_type::table);
  if (!node) return;
  TableReader table(*node->as_table(), "authorization", reader.problems());
  AuthorizationConfig& authorization = config.authorization;
  // Stays unset when the key is absent, which differs from false: RequiresSignature then goes by
  // whether there are rules.
  if (const auto require = table.Bool("require_signed")) authorization.requireSigned = *require;
  if (const toml::node* groups = table.Typed("groups", toml::node_type::table)) {
    // Serves to look up the lists and to name them in messages. RejectUnknown is not called on it,
    // as the keys are group names chosen by the user.
    TableReader groupReader(*groups->as_table(), "authorization.groups", reader.problems());
    for (auto&& [name, value] : *groups->as_table()) {
      const std::string group(name.str());
      if (!signing::IsValidKeyName(group)) {
        reader.problems().Add(LineOf(value), groupReader.KeyPath(group),
                              "a group name is 1 to 64 of letters, digits, '.', '_', '@' and '-'");
        continue;
      }
      if (auto members =
              Words(groupReader, group, IsKeyNameWord, "each member must be a key name")) {
        authorization.groups[group] = std::move(*members);
      }
    }
  }
  // Has to come after the groups; before them, every rule with an "@group" would be reported as
  // naming an unknown one.
  ReadRules(table, authorization);
  table.RejectUnknown();
  // An unset optional does not compare equal to false, so this catches an explicit false alone.
  // Leaving the key out with rules present is fine and makes signatures required.
  if (authorization.requireSigned == false && !authorization.rules.empty()) {
    reader.problems().Add(LineOf(*node), "authorization.require_signed",
                          "cannot be false while rules name the keys that sign");
  }
}

// Sets the target if the key holds an absolute path; otherwise the target keeps its default. It
// also serves messaging_file, because the check looks at the form of the path and not at what lies
// there.
void ReadDirectory(TableReader& reader, const char* key, std::string& target) {
  if (auto directory = reader.String(key)) {
    if (directory->empty() || (*directory)[0] != '/') {
      reader.problems().Add(LineOf(*reader.Node(key)), key, "must be an absolute path");
    } else {
      target = *directory;
    }
  }
}

void ReadMetrics(TableReader& reader, AgentConfig& config) {
  // Read first because the check of the listen address depends on it, and read even if there is no
  // such address.
  if (const auto allow = reader.Bool("metrics_allow_remote")) config.metricsAllowRemote = *allow;
  const std::optional<std::string> text = reader.String("metrics_listen");
  if (!text) return;
  const std::optional<ListenAddress> address = ParseListenAddress(*text);
  if (!address) {
    return reader.Add(
        "metrics_listen",
        "\"" + *text + "\" is not an IP address and a port (\"127.0.0.1:9464\", \"[::1]:9464\")");
  }
  if (!config.metricsAllowRemote && !IsLoopbackHost(address->host)) {
    return reader.Add("metrics_listen", "\"" + *text +
                                            "\" is not a loopback address; set "
                                            "metrics_allow_remote = true to serve metrics there");
  }
  // Set at the very end, so a refused address leaves the metrics listener unconfigured.
  config.metricsListen = address;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // Brackets decide the address family. "::1:9464" without them leaves the host "::1", which is
  // then tried as IPv4 and refused.
  const bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() >= 2;
  if (bracketed) host = host.substr(1, host.size() - 2);
  // inet_pton needs a zero-terminated string, which a view does not promise. It resolves no names,
  // so "localhost:9464" is refused.
  const std::string bare(host);
  in_addr v4{};
  in6_addr v6{};
  const bool valid = bracketed ? inet_pton(AF_INET6, bare.c_str(), &v6) == 1
                               : inet_pton(AF_INET, bare.c_str(), &v4) == 1;
  const std::optional<uint16_t> port = platform::ParseNumber<uint16_t>(text.substr(colon + 1));
  if (!valid || !port) return std::nullopt;
  return ListenAddress{bare, *port};
}

// The messaging library judges the address, which is put into its normalized form for TCP first.
// The host is expected without brackets, as ParseListenAddress returns it.
bool IsLoopbackHost(const std::string& host) {
  return messaging::IsLoopbackAddress(
      {"TCP", messaging::NormalizeNetworkAddress("TCP", host).address});
}

std::string ConfigError::Format() const { return configfile::Format(file, {line, key, problem}); }

// Accepts a name in any case, with or without "SIG": "sigterm" becomes "SIGTERM", then "TERM", and
// gives SIGTERM. Numbers such as "15" are not accepted.
std::optional<int> SignalByName(const std::string& name) {
  std::string bare = Upper(name);
  if (bare.rfind("SIG", 0) == 0) bare = bare.substr(3);
  for (const SignalName& signal : kSignals) {
    if (bare == signal.name) return signal.number;
  }
  return std::nullopt;
}

// Takes the options from the running process. The effective user decides about root, and an unset
// PATH leaves the default search path in place.
LoadOptions CurrentLoadOptions() {
  LoadOptions options;
  options.runningAsRoot = geteuid() == 0;
  if (const char* path = std::getenv("PATH")) options.searchPath = path;
  return options;
}

// Parses the file, reads it table by table into one config and runs the checks that span several
// tables. The result holds either a config or errors, plus any warnings once the file has parsed.
LoadResult LoadConfig(const std::string& path, const LoadOptions& options) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // Normalizing works on the text alone and follows no links: "../etc/agent.toml" seen from
  // /opt/app becomes "/opt/etc/agent.toml". If the absolute path cannot be formed, the path is
  // used as given.
  const std::string file = error ? path : absolute.lexically_normal().string();
  Problems problems(file);
  LoadResult result;
  configfile::Parsed parsed = configfile::ParseFile(file);
  // A file that does not parse has no table to check, so its one problem is the whole report.
  if (parsed.problem) {
    problems.Add(std::move(*parsed.problem));
    result.errors = ErrorsOf(problems);
    return result;
  }
  // Refers into the parsed file, which therefore has to live as long as the readers and nodes
  // taken from it.
  const toml::table& root = *parsed.root;
  AgentConfig config;
  config.path = file;
  TableReader reader(root, "", problems);
  ReadDirectory(reader, "state_directory", config.stateDirectory);
  ReadDirectory(reader, "log_directory", config.logDirectory);
  // Notes that the table is there; apart from the signing keys looked at below, its contents are
  // not checked in this function.
  config.hasMessagingTable = reader.Typed("messaging", toml::node_type::table) != nullptr;
  ReadDirectory(reader, "messaging_file", config.messagingFile);
  if (config.hasMessagingTable && !config.messagingFile.empty()) {
    problems.Add(LineOf(*reader.Node("messaging_file")), "messaging_file",
                 "cannot be used together with a [messaging] table");
  }
  if (const auto allow = reader.Bool("allow_unauthenticated")) config.allowUnauthenticated = *allow;
  ReadMetrics(reader, config);
  ReadNetMgr(reader, config);
  ReadAuthorization(reader, config);
  // The rules name keys that the messaging library verifies against its
  // authorized keys: without them every request would be refused.
  if (config.authorization.RequiresSignature() && config.hasMessagingTable &&
      !root["messaging"]["signing"]["authorized_keys"]) {
    // The authorization table exists at this point, since without it there are neither rules nor
    // require_signed and no signature is required.
    problems.Add(LineOf(*root.get("authorization")), "authorization",
                 "needs [messaging.signing] authorized_keys: without the keys it lists no "
                 "request can be verified, and every one would be refused");
  }
  for (const char* key : {"key_file", "authorized_keys", "known_systems"}) {
    // Indexing a missing table yields an empty view, so without [messaging] or its signing table
    // no file is added.
    if (const auto name = root["messaging"]["signing"][key].value<std::string>()) {
      // A relative name counts from the config file's directory: "keys/id" in
      // /etc/agent/agent.toml gives "/etc/agent/keys/id". An absolute name replaces the directory
      // in the join and stays as it is.
      config.messagingKeyFiles.push_back(
          (std::filesystem::path(file).parent_path() / *name).lexically_normal().string());
    }
  }
  ReadBases(reader, options, config);
  // Has to follow every function that reads top-level keys, for the same reason as in ReadProcess.
  reader.RejectUnknown();
  // A list of its own, because a single entry in the other one makes the load fail, while warnings
  // leave the config usable.
  Problems warnings(file);
  WarnBeyondToolsWait(root, warnings);
  result.warnings = ErrorsOf(warnings);
  // All or nothing: one problem anywhere withholds the whole config, which is why the readers
  // above may leave partly filled entries behind.
  if (problems.Empty()) {
    result.config = std::move(config);
  } else {
    result.errors = ErrorsOf(problems);
  }
  return result;
}

}  // namespace agent
