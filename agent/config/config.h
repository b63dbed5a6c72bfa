// The agent's configuration file: where it keeps state and logs, the static
// system-name table of "NetMgr" and the service bases it may start and stop.
// The [messaging] table belongs to the messaging library, which reads it
// itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/authorization.h"

namespace agent {

inline constexpr const char* kDefaultConfigPath = "/etc/talven/svcagent.toml";
inline constexpr const char* kDefaultStateDirectory = "/var/lib/talven/svcagent";
inline constexpr const char* kDefaultLogDirectory = "/var/log/talven";
// The most [[base]] tables one configuration may declare.
inline constexpr size_t kMaxBases = 1000;
// What a process finds in PATH unless its environment sets one.
inline constexpr const char* kDefaultProcessPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct ProcessSettings {
  // command[0] is an absolute path (a bare name was resolved at load time).
  std::vector<std::string> command;
  std::string directory = "/";
  // The process's whole environment, PATH included.
  std::map<std::string, std::string> environment;
  // Set only when the agent runs as root and the file names them.
  std::optional<std::string> user;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  int stopSignal = 15;  // SIGTERM
  uint32_t stopTimeoutMs = 5000;
  // A start counts only once the process has run this long: one that ends
  // sooner (a port already taken, a bad option) fails the start. 0: a
  // process counts as started once it runs its program.
  uint32_t settleMs = 1000;
  // Set: the process is ready only once a TCP connection to this port on
  // 127.0.0.1 is accepted, at most readyTimeoutMs after its start.
  std::optional<uint16_t> readyPort;
  uint32_t readyTimeoutMs = 5000;

  bool operator==(const ProcessSettings&) const = default;
};

struct SystemdSettings {
  std::vector<std::string> units;
  uint32_t jobTimeoutMs = 30000;
  std::string busAddress;  // empty: the system bus

  bool operator==(const SystemdSettings&) const = default;
};

enum class BackendKind { Process, Systemd };

// What the agent does when a process of a base it keeps running ends on its
// own: never restart it, restart it only after a failure (an exit status
// other than 0, or a signal), or always.
enum class RestartMode { Never, OnFailure, Always };
// Whether a base is started when the agent starts: as it was last wanted
// (svcup/svcdown), always, or never.
enum class BootMode { Wanted, Start, Never };

inline constexpr uint32_t kMaxRestartDelayMs = 3600000;
inline constexpr uint32_t kMaxRestartWindowMs = 86400000;
inline constexpr uint32_t kMaxRestartBurst = 1000;

struct RestartPolicy {
  RestartMode mode = RestartMode::Never;
  // The wait before the first try; it doubles with each try in the window,
  // up to delayMaxMs.
  uint32_t delayMs = 1000;
  uint32_t delayMaxMs = 60000;
  // More than `burst` tries within windowMs: the base is failed.
  uint32_t burst = 5;
  uint32_t windowMs = 60000;
  BootMode boot = BootMode::Wanted;

  bool operator==(const RestartPolicy&) const = default;
};

struct BaseConfig {
  std::string name;
  BackendKind backend = BackendKind::Process;
  std::vector<ProcessSettings> processes;
  SystemdSettings systemd;
  RestartPolicy restart{};  // process bases only

  bool operator==(const BaseConfig&) const = default;
};

// Where the agent serves its metrics over HTTP: an IP address and a port
// (0: any free one, told in the start-up line).
struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 address, without brackets
  uint16_t port = 0;

  bool operator==(const ListenAddress&) const = default;
};

// "127.0.0.1:9464" or "[::1]:9464"; nothing when it is not an IP address
// and a port.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);
// Whether only this host's loopback interface answers on `host`.
bool IsLoopbackHost(const std::string& host);

struct AgentConfig {
  std::string path;  // absolute
  std::string stateDirectory = kDefaultStateDirectory;
  std::string logDirectory = kDefaultLogDirectory;
  bool hasMessagingTable = false;
  // The library's own file instead of the [messaging] table; empty if none.
  std::string messagingFile;
  // The key files the [messaging.signing] table names (absolute), which the
  // messaging library reads once, at start.
  std::vector<std::string> messagingKeyFiles;
  // Run as root over a messaging connection that authenticates nobody:
  // whoever reaches the server then commands the bases. Off unless set.
  bool allowUnauthenticated = false;
  // metrics_listen: off when absent. Refused off loopback unless
  // metrics_allow_remote is set.
  std::optional<ListenAddress> metricsListen;
  bool metricsAllowRemote = false;
  // "TYPE::ADDRESS" (type upper case, a TCP address lower case) → name.
  std::map<std::string, std::string> netmgrNames;
  std::vector<BaseConfig> bases;
  AuthorizationConfig authorization;
};

struct ConfigError {
  std::string file;
  uint32_t line = 0;
  std::string key;
  std::string problem;
  // "FILE:LINE: KEY: problem"
  std::string Format() const;
};

struct LoadOptions {
  // user and group are accepted only then.
  bool runningAsRoot = false;
  // Where bare command names are looked for.
  std::string searchPath = kDefaultProcessPath;
};

// Options as the running agent has them: its own effective user and PATH.
LoadOptions CurrentLoadOptions();

struct LoadResult {
  std::optional<AgentConfig> config;  // set exactly when errors is empty
  std::vector<ConfigError> errors;
  // What works but is likely not meant: a time longer than the tools wait.
  std::vector<ConfigError> warnings;
};

// Never throws; every problem found comes back as one error.
LoadResult LoadConfig(const std::string& path, const LoadOptions& options);

// Signal names of stop_signal ("TERM", "SIGTERM", ...); nullopt when unknown.
std::optional<int> SignalByName(const std::string& name);

}  // namespace agent
