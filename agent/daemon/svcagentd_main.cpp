// svcagentd: the service agent of one system. It hosts "SvcMgr", its
// read-only twin "SvcStat" and "NetMgr", reloads its configuration on SIGHUP
// and ends on SIGTERM or SIGINT, leaving the bases running.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/process/proc_info.h"
#include "backends/process/state_store.h"
#include "config/config.h"
#include "configfile/toml_file.h"
#include "daemon/audit.h"
#include "daemon/metrics.h"
#include "daemon/metrics_server.h"
#include "nodes/base_registry.h"
#include "nodes/netmgr_node.h"
#include "nodes/supervisor.h"
#include "nodes/svcmgr_node.h"
#include "support/messaging_check.h"
#include "support/trusted_directory.h"

namespace agent {
namespace {

constexpr std::chrono::seconds kDropReportPeriod{10};
// The longest a scrape waits for the bases' states.
constexpr std::chrono::milliseconds kMetricsStatusWait{2000};

constexpr const char* kUsage =
    "usage: svcagentd [--config FILE] [--check] [--version]\n"
    "  --config FILE  the configuration (default /etc/talven/svcagent.toml)\n"
    "  --check        validate the configuration and exit (0 valid, 1 not)\n"
    "  --version      print the version and exit\n";

struct Arguments {
  std::string config = kDefaultConfigPath;
  bool check = false;
  bool help = false;
  bool version = false;
};

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--check") {
      arguments.check = true;
    } else if (argument == "--version") {
      arguments.version = true;
    } else if (argument == "--help" || argument == "-h") {
      arguments.help = true;
    } else if (argument == "--config" && i + 1 < argc) {
      arguments.config = argv[++i];
    } else if (argument.rfind("--config=", 0) == 0) {
      arguments.config = argument.substr(9);
    } else {
      std::fprintf(stderr, "svcagentd: unknown argument \"%s\"\n%s", argument.c_str(), kUsage);
      return std::nullopt;
    }
  }
  return arguments;
}

// Descriptors 0 to 2 open, so that no file the agent opens becomes one.
void OpenStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

// Problems of our own keys and of the [messaging] table; prints each.
std::optional<AgentConfig> LoadChecked(const std::string& path, const char* prefix) {
  LoadResult loaded = LoadConfig(path, CurrentLoadOptions());
  for (const ConfigError& error : loaded.errors) LogLine(prefix + error.Format());
  for (const ConfigError& warning : loaded.warnings) LogLine("warning: " + warning.Format());
  if (!loaded.config) return std::nullopt;
  const AgentConfig& config = *loaded.config;
  const bool ownFile = !config.messagingFile.empty();
  const std::string messagingPath = ownFile ? config.messagingFile : config.path;
  const char* messagingTable = ownFile ? "" : "messaging";
  if (config.hasMessagingTable || ownFile) {
    const MessagingCheck check = CheckMessagingSettings(messagingPath, messagingTable, prefix);
    if (!check.available) {
      LogLine(std::string(prefix) + "note: the messaging library cannot check its settings");
    } else if (check.errors != 0) {
      return std::nullopt;
    }
  }
  if (geteuid() == 0 && !config.allowUnauthenticated &&
      MessagingAuthenticates(messagingPath, messagingTable) == false) {
    LogLine(std::string(prefix) + config.path +
            ": refusing to run as root over a messaging connection that authenticates "
            "nobody: anyone who reaches the server could start and stop the bases. Give the "
            "[messaging] settings credentials or a TLS client certificate (doc/production.md), "
            "or set allow_unauthenticated = true to accept it");
    return std::nullopt;
  }
  return loaded.config;
}

// What the key files hold now, to tell whether they changed.
size_t KeyFilesDigest(const std::vector<std::string>& files) {
  size_t digest = files.size();
  for (const std::string& file : files) {
    std::string text;
    if (configfile::ReadWhole(file, text)) text = "(unreadable)";
    digest = digest * 31 + (std::hash<std::string>{}(file) ^ std::hash<std::string>{}(text));
    // The agent's own private key is among them: no copy of it stays behind.
    configfile::Wipe(text.data(), text.size());
  }
  return digest;
}

// "1 base", "3 bases".
std::string Counted(size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// What the [authorization] table lets happen, in one line.
std::string AccessSummary(const AuthorizationConfig& authorization) {
  if (!authorization.RequiresSignature()) {
    return "no [authorization] rules: anyone with NATS rights to this system's SvcMgr may "
           "command every base";
  }
  if (authorization.rules.empty()) {
    return "signed requests only: every key the messaging library knows may command every base";
  }
  return "signed requests only, " + Counted(authorization.rules.size(), "rule") +
         ": what no rule allows is refused";
}

int Check(const std::string& path) {
  const std::optional<AgentConfig> config = LoadChecked(path, "");
  if (!config) return 1;
  std::printf("%s: valid (%s)\n", config->path.c_str(),
              Counted(config->bases.size(), "base").c_str());
  std::printf("%s: %s\n", config->path.c_str(), AccessSummary(config->authorization).c_str());
  return 0;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + Quoted(name);
  return text.empty() ? "none" : text;
}

// The state and log directories, created when missing, opened and checked
// once: everything the agent writes goes through these descriptors.
std::optional<AgentPaths> OpenDirectories(const AgentConfig& config) {
  std::string error;
  AgentPaths paths;
  paths.stateDirectory = TrustedDirectory::Open(config.stateDirectory, 0700, error);
  if (paths.stateDirectory) {
    paths.logDirectory = TrustedDirectory::Open(config.logDirectory, 0750, error);
  }
  if (!paths.logDirectory) {
    LogNote("error: " + error);
    return std::nullopt;
  }
  return paths;
}

class Agent {
 public:
  Agent(AgentConfig config, AgentPaths paths)
      : config_(std::move(config)),
        paths_(std::move(paths)),
        registry_(DefaultBackendFactory(paths_)),
        policy_(config_.authorization),
        keyFilesDigest_(KeyFilesDigest(config_.messagingKeyFiles)) {}

  // Everything before the nodes register; false after an error line.
  bool Prepare() {
    lock_ = std::make_unique<DirectoryLock>(*paths_.stateDirectory);
    if (!lock_->Held()) return Fail(lock_->Error());
    const std::string error = registry_.Apply(config_.bases);
    return error.empty() || Fail(error);
  }

  bool Register() {
    // The library reads the [messaging] table of our own file (or its own
    // file) and waits for a server rather than give up.
    if (config_.messagingFile.empty()) {
      setenv("WTLIPC_CONFIG", config_.path.c_str(), 1);
      setenv("WTLIPC_CONFIG_TABLE", "messaging", 1);
    } else {
      setenv("WTLIPC_CONFIG", config_.messagingFile.c_str(), 1);
      unsetenv("WTLIPC_CONFIG_TABLE");
    }
    setenv("WTLIPC_RETRY_CONNECT", "1", 1);
    if (config_.metricsListen) SetAuditSink(&metrics_);
    svcmgr_ = std::make_unique<messaging::Registered<SvcMgrNode>>(registry_, policy_);
    if (!svcmgr_->IsRegistered()) {
      return Fail("cannot register the node \"SvcMgr\" with the messaging library");
    }
    svcstat_ = std::make_unique<messaging::Registered<SvcMgrNode>>(
        registry_, policy_, protocol::kSvcStatNodeName, true);
    if (!svcstat_->IsRegistered()) {
      return Fail("cannot register the node \"SvcStat\" with the messaging library");
    }
    netmgr_ =
        std::make_unique<messaging::Registered<NetMgrNode>>(NetMgrSettings{config_.netmgrNames});
    if (!netmgr_->IsRegistered()) {
      return Fail("cannot register the node \"NetMgr\" with the messaging library");
    }
    LogNote("started: config " + config_.path + ", " + std::to_string(registry_.Size()) +
            " bases, state " + config_.stateDirectory + ", pid " + std::to_string(getpid()));
    LogNote("access: " + AccessSummary(config_.authorization));
    // Boot restore runs on the bases' queues, after the agent serves.
    supervisor_ =
        std::make_unique<Supervisor>(registry_, config_.metricsListen ? &metrics_ : nullptr);
    supervisor_->LookAtAll(true);
    return ServeMetrics();
  }

  // Metrics when configured (a new address takes effect at the next start).
  bool ServeMetrics() {
    if (!config_.metricsListen) return true;
    std::string error;
    metricsServer_ = MetricsServer::Start(
        *config_.metricsListen,
        [this] {
          AgentSample sample = SampleAgent(registry_, kMetricsStatusWait);
          sample.dropped = MessagingDropped();
          return metrics_.Render(sample);
        },
        error);
    if (!metricsServer_) return Fail(error);
    const std::string& host = config_.metricsListen->host;
    const bool v6 = host.find(':') != std::string::npos;
    LogNote("metrics: http://" + (v6 ? "[" + host + "]" : host) + ":" +
            std::to_string(metricsServer_->Port()) + "/metrics");
    return true;
  }

  void ChildrenEnded(const std::vector<pid_t>& pids) {
    if (supervisor_) supervisor_->ChildrenEnded(pids);
  }

  void Reload() {
    for (const TrustedDirectoryPtr& directory : {paths_.stateDirectory, paths_.logDirectory}) {
      if (const std::string why = directory->Recheck(); !why.empty()) {
        LogNote("reload refused: " + why);
        return LogNote("reload refused; the configuration stays as it was");
      }
    }
    std::optional<AgentConfig> next = LoadChecked(config_.path, "reload refused: ");
    if (!next) return LogNote("reload refused; the configuration stays as it was");
    if (next->stateDirectory != config_.stateDirectory ||
        next->logDirectory != config_.logDirectory) {
      LogNote("note: a new state_directory or log_directory takes effect at the next start");
    }
    if (next->metricsListen != config_.metricsListen) {
      LogNote("note: a new metrics_listen takes effect at the next start");
    }
    ReloadSummary summary;
    const std::string error = registry_.Apply(next->bases, &summary);
    if (!error.empty()) return LogNote("reload refused: " + error);
    if (netmgr_) netmgr_->Reload(NetMgrSettings{next->netmgrNames});
    if (supervisor_) supervisor_->LookAtAll(false);
    if (KeyFilesDigest(next->messagingKeyFiles) != keyFilesDigest_) {
      LogNote(
          "note: the signing key files changed; they are read at start, so the keys in "
          "force stay as they were until svcagentd restarts (its bases keep running)");
    }
    if (next->authorization != config_.authorization) {
      policy_.Set(next->authorization);
      LogNote("access: " + AccessSummary(next->authorization));
    }
    next->stateDirectory = config_.stateDirectory;
    next->logDirectory = config_.logDirectory;
    next->metricsListen = config_.metricsListen;
    config_ = std::move(*next);
    reloaded_ = true;
    LogNote("reloaded: added " + Joined(summary.added) + "; changed " + Joined(summary.changed) +
            "; removed " + Joined(summary.removed));
  }

  // Once a second: the summaries of repeated refusals whose period ended,
  // and what the library dropped.
  void Housekeeping() {
    for (SvcMgrNode* node : {svcmgr_.get(), svcstat_.get()}) {
      if (node) node->FlushRepeatedRefusals();
    }
    ReportDrops();
    // A reload's removed bases, once their last command has run; the heap
    // their threads and the reload used goes back to the system.
    if (registry_.ReleaseFinished() != 0 || reloaded_) malloc_trim(0);
    reloaded_ = false;
  }

  // What the library dropped (malformed, or beyond a node's buffer under a
  // flood), told at most once per period and only when it grew.
  void ReportDrops() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDropReport_ < kDropReportPeriod) return;
    lastDropReport_ = now;
    const std::optional<uint32_t> dropped = MessagingDropped();
    if (!dropped || *dropped <= droppedReported_) return;
    LogNote("messaging: dropped " + std::to_string(*dropped - droppedReported_) +
            " malformed or excess messages (" + std::to_string(*dropped) + " since the start)");
    droppedReported_ = *dropped;
  }

  // Answers what was taken, leaves the library and the bases as they are.
  void Shutdown() {
    const bool served = svcmgr_ && svcmgr_->IsRegistered();
    metricsServer_.reset();
    for (SvcMgrNode* node : {svcmgr_.get(), svcstat_.get()}) {
      if (!node) continue;
      node->StopTakingRequests();
      node->FlushRepeatedRefusals(true);
    }
    if (supervisor_) supervisor_->Stop();
    registry_.Drain();
    netmgr_.reset();
    svcstat_.reset();
    svcmgr_.reset();
    SetAuditSink(nullptr);
    // Closes the connection; the library stays loaded to the end, as in
    // every program of ours.
    if (messaging::Ipc().TermApplication) messaging::Ipc().TermApplication();
    if (served) LogNote("stopped; the bases keep running");
  }

 private:
  static bool Fail(const std::string& error) {
    LogNote("error: " + error);
    return false;
  }

  // First: the nodes and the supervisor tell it until they are gone.
  Metrics metrics_;
  AgentConfig config_;
  const AgentPaths paths_;
  std::unique_ptr<DirectoryLock> lock_;
  // Before the registry: the bases' queued looks refer to it.
  std::unique_ptr<Supervisor> supervisor_;
  BaseRegistry registry_;
  PolicyHolder policy_;  // before the nodes, which read it
  // The key files as they were at start, when the messaging library read them.
  const size_t keyFilesDigest_;
  std::unique_ptr<SvcMgrNode> svcmgr_;
  std::unique_ptr<SvcMgrNode> svcstat_;
  std::unique_ptr<NetMgrNode> netmgr_;
  std::unique_ptr<MetricsServer> metricsServer_;  // reads the registry and metrics_
  std::chrono::steady_clock::time_point lastDropReport_ = std::chrono::steady_clock::now();
  uint32_t droppedReported_ = 0;
  bool reloaded_ = false;
};

// SIGHUP, SIGTERM, SIGINT and SIGCHLD arrive through a signalfd; blocked in
// every thread, which all inherit the mask from here.
int BlockedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

void RunLoop(Agent& agent, int signals) {
  for (;;) {
    pollfd wait{signals, POLLIN, 0};
    const int ready = poll(&wait, 1, 1000);
    agent.ChildrenEnded(Children::ReapAll());
    agent.Housekeeping();
    if (ready <= 0) continue;
    signalfd_siginfo info{};
    if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) agent.Reload();
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) return;
  }
}

int Run(const Arguments& arguments) {
  const int signals = BlockedSignals();
  if (signals < 0) {
    LogNote(std::string("error: cannot create a signalfd: ") + std::strerror(errno));
    return 1;
  }
  std::optional<AgentConfig> config = LoadChecked(arguments.config, "");
  if (!config) {
    LogNote("error: not started: the configuration has errors");
    return 1;
  }
  std::optional<AgentPaths> paths = OpenDirectories(*config);
  if (!paths) {
    LogNote("error: not started: the state or log directory is not usable");
    return 1;
  }
  Agent agent(std::move(*config), std::move(*paths));
  if (!agent.Prepare() || !agent.Register()) {
    agent.Shutdown();
    return 1;
  }
  RunLoop(agent, signals);
  agent.Shutdown();
  return 0;
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  agent::OpenStandardDescriptors();
  const std::optional<agent::Arguments> arguments = agent::ParseArguments(argc, argv);
  if (!arguments) return 1;
  if (arguments->version) {
    std::printf("svcagentd %s\n", TALVEN_VERSION);
    return 0;
  }
  if (arguments->help) {
    std::fputs(agent::kUsage, stdout);
    return 0;
  }
  if (arguments->check) return agent::Check(arguments->config);
  return agent::Run(*arguments);
}
