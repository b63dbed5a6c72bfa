// Shared set-up of the NATS whole-program tests: a real nats-server, a
// scratch directory, configuration files for the library, and the peers and
// programs run as processes against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "nats_server.h"

namespace nats_tests {

// One simulated system: its name and the address it answers to.
struct SystemSpec {
  std::string name;
  std::string address;  // "TCP::sys1"
};

inline const SystemSpec kLocal{"LOCAL", "TCP::local"};
inline const SystemSpec kSys1{"SYS1", "TCP::sys1"};

inline size_t CountLinesIn(const std::filesystem::path& path) {
  const std::string text = ReadText(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class NatsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a library configuration for one system connecting to this
  // test's server (or `servers`), with `extra` lines appended at the top
  // level; returns its path.
  std::filesystem::path Config(const std::string& file, const SystemSpec& system,
                               const std::string& extra = {}, const std::string& servers = {},
                               int connectTimeoutMs = 500) const;
  Environment EnvironmentFor(const std::filesystem::path& config) const;

  // Starts `nats_peer serve NODE …` and waits until its node is registered.
  ChildProcess& StartPeer(const std::string& node, const std::filesystem::path& config,
                          std::vector<std::string> options = {},
                          const Environment& extraEnvironment = {});
  // Runs `nats_peer request FROM DESTINATION TEXT`.
  Finished Request(const std::string& from, const std::string& destination, const std::string& text,
                   const std::filesystem::path& config, const std::string& outputName = "request");
  // Copies svcdown or svcup with the networked library into a directory of
  // its own and runs it there.
  Finished RunTool(const std::string& tool, const std::vector<std::string>& arguments,
                   const std::filesystem::path& config, const std::string& outputName = "tool");
  std::filesystem::path ToolDirectory(const std::string& outputName) const;

  std::filesystem::path scratch_;
  std::unique_ptr<testing_support::NatsServer> server_;
  std::vector<std::unique_ptr<ChildProcess>> peers_;
  int peerCount_ = 0;
};

}  // namespace nats_tests
