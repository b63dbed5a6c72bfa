/*
 * Gives each test its own server process and scratch directory, then runs peers and tools as child
 * processes against them. A test first writes a configuration file, whose path reaches each child
 * through its environment. Long-running peers are kept in a list until tear-down, while single
 * requests and tools hand back their finished result directly.
 */
#include "nats_fixture.h"

#include <fstream>

namespace nats_tests {

namespace fs = std::filesystem;

void NatsTest::SetUp() {
  scratch_ = testing_support::MakeTemporaryDirectory("nats-test");
  ASSERT_FALSE(scratch_.empty());
  server_ = std::make_unique<testing_support::NatsServer>();
  ASSERT_TRUE(server_->Running()) << server_->Log();
}

// Peers stop while the server is still up, and the directory goes last because the peers' files
// lie in it. The error_code overload keeps a failed removal from throwing.
void NatsTest::TearDown() {
  for (auto& peer : peers_) peer->Terminate();
  peers_.clear();
  server_.reset();
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

fs::path NatsTest::Config(const std::string& file, const SystemSpec& system,
                          const std::string& extra, const std::string& servers,
                          int connectTimeoutMs) const {
  const fs::path path = scratch_ / file;
  std::ofstream out(path, std::ios::trunc);
  // The extra text must precede [system]: in TOML, a key after a table header belongs to that
  // table.
  out << "servers = [\"" << (servers.empty() ? server_->Url() : servers) << "\"]\n"
      << "connect_timeout_ms = " << connectTimeoutMs << "\n"
      << extra << "\n"
      << "[system]\nname = \"" << system.name << "\"\naddresses = [\"" << system.address
      << "\"]\ndefault_addresses = false\n";
  return path;
}

Environment NatsTest::EnvironmentFor(const fs::path& config) const {
  return {{"WTLIPC_CONFIG", config.string()},
          {"WTLIPC_CONFIG_TABLE", ""},
          {"WTLIPC_RETRY_CONNECT", ""}};
}

ChildProcess& NatsTest::StartPeer(const std::string& node, const fs::path& config,
                                  std::vector<std::string> options,
                                  const Environment& extraEnvironment) {
  // The counter gives two peers of the same node separate directories, peer1 and peer2, so an old
  // ready file can't satisfy the wait below.
  const fs::path directory = scratch_ / ("peer" + std::to_string(++peerCount_));
  const fs::path ready = directory / "ready";
  std::vector<std::string> arguments{"serve", node, "--ready", ready.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  Environment environment = EnvironmentFor(config);
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  peers_.push_back(
      std::make_unique<ChildProcess>(NATS_PEER_PATH, arguments, environment, directory));
  // EXPECT, since ASSERT can't be used in a function returning a value; after a timeout the caller
  // still gets the peer.
  EXPECT_TRUE(WaitForFile(ready, std::chrono::seconds(10)))
      << ReadText(directory / "err.txt") << server_->Log();
  return *peers_.back();
}

Finished NatsTest::Request(const std::string& from, const std::string& destination,
                           const std::string& text, const fs::path& config,
                           const std::string& outputName) {
  // Qualified because testing::Test has a Run member that would hide the free function.
  return nats_tests::Run(NATS_PEER_PATH, {"request", from, destination, text},
                         EnvironmentFor(config), scratch_ / outputName);
}

fs::path NatsTest::ToolDirectory(const std::string& outputName) const {
  return scratch_ / outputName;
}

Finished NatsTest::RunTool(const std::string& tool, const std::vector<std::string>& arguments,
                           const fs::path& config, const std::string& outputName) {
  const fs::path directory = ToolDirectory(outputName);
  fs::create_directories(directory);
  // Any name other than "svcup" selects svcdown.
  const fs::path built = tool == "svcup" ? SVCUP_PATH : SVCDOWN_PATH;
  // Overwriting lets a test reuse an output name; copy_file would otherwise throw on the second
  // run.
  fs::copy_file(built, directory / built.filename(), fs::copy_options::overwrite_existing);
  fs::copy_file(NATS_LIBRARY_PATH, directory / fs::path(NATS_LIBRARY_PATH).filename(),
                fs::copy_options::overwrite_existing);
  return nats_tests::Run(directory / built.filename(), arguments, EnvironmentFor(config),
                         directory);
}

}  // namespace nats_tests
