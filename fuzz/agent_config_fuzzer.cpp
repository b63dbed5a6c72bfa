// The agent's configuration loader: the input is the whole file. Beyond
// memory faults and exceptions the target checks the loader's promises: a
// configuration exactly when there is no error, and in one every base named
// once with 1 to 255 bytes and every process's program an absolute path.
// The same text then goes to the messaging library's settings reader, once
// as the agent's [messaging] table and once as a file of its own: every
// problem comes back as a line that names the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../ipclib/nats/src/config.h"
#include "config/config.h"
#include "in_process_library.h"

namespace {

using fuzz::Require;

// The file the loader reads, in a directory of this process's own.
class ConfigFile {
 public:
  ConfigFile() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/talven-fuzz-XXXXXX";
    Require(mkdtemp(pattern.data()) != nullptr, "a temporary directory");
    directory_ = pattern;
    path_ = directory_ + "/svcagent.toml";
  }
  ~ConfigFile() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  const std::string& Write(const uint8_t* data, size_t size) {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Require(file.good(), "the configuration file written");
    return path_;
  }

 private:
  std::string directory_;
  std::string path_;
};

void CheckConfig(const agent::AgentConfig& config) {
  std::set<std::string> names;
  for (const agent::BaseConfig& base : config.bases) {
    Require(!base.name.empty() && base.name.size() <= 255, "a base name of 1 to 255 bytes");
    Require(names.insert(base.name).second, "every base named once");
    if (base.backend == agent::BackendKind::Systemd) {
      Require(!base.systemd.units.empty(), "a systemd base has units");
      continue;
    }
    Require(!base.processes.empty(), "a process base has processes");
    for (const agent::ProcessSettings& process : base.processes) {
      Require(
          !process.command.empty() && !process.command[0].empty() && process.command[0][0] == '/',
          "a program path is absolute");
      Require(!process.directory.empty() && process.directory[0] == '/',
              "a working directory is absolute");
      Require(process.environment.count("PATH") == 1, "every process has a PATH");
    }
  }
  Require(!config.stateDirectory.empty() && config.stateDirectory[0] == '/' &&
              !config.logDirectory.empty() && config.logDirectory[0] == '/',
          "the directories are absolute");
  Require(config.messagingFile.empty() || config.messagingFile[0] == '/',
          "the messaging file is an absolute path");
  Require(!(config.hasMessagingTable && !config.messagingFile.empty()),
          "either a [messaging] table or a messaging file");
}

void CheckLibrarySettings(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* table : {"messaging", ""}) {
    const wtlipc_nats::LoadedSettings loaded =
        wtlipc_nats::LoadSettingsText(text, "wtlipc.toml", table, "/etc/talven");
    for (const std::string& error : loaded.errors) {
      Require(error.rfind("wtlipc.toml:", 0) == 0, "a settings error names the file");
    }
    if (loaded.Ok()) {
      Require(!loaded.settings.servers.empty(), "settings name a server");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ConfigFile file;
  agent::LoadOptions options;
  // As root, so that the user and group keys are read too.
  options.runningAsRoot = true;
  options.searchPath = "/usr/bin:/bin";
  const agent::LoadResult result = agent::LoadConfig(file.Write(data, size), options);
  Require(result.config.has_value() == result.errors.empty(),
          "a configuration exactly when there is no error");
  for (const agent::ConfigError& error : result.errors) {
    Require(!error.Format().empty() && !error.problem.empty(), "every error says what is wrong");
  }
  if (result.config) CheckConfig(*result.config);
  CheckLibrarySettings(data, size);
  return 0;
}
