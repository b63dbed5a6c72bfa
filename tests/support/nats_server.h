// A real nats-server for a test: started on a free 127.0.0.1 port with its
// own temporary directory and configuration file, stopped (SIGTERM, then
// SIGKILL after a bound) and waited for when the object goes, also when the
// test fails. It also dies with the test process.
//
//   testing_support::NatsServer server;             // starts at once
//   ASSERT_TRUE(server.Running()) << server.Log();
//   ... server.Url() is "nats://127.0.0.1:<port>"
//   server.Stop(); server.Start();                  // same port again
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

class NatsServer {
 public:
  // `extraConfig` is appended to the server's configuration file: an
  // authorization or tls block, for example. Paths in it may use the
  // server's Directory().
  explicit NatsServer(std::string extraConfig = {}, bool start = true);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server (again, on the same port) and waits until it accepts
  // connections, at most a few seconds; false when it did not come up.
  bool Start();
  void Stop();
  bool Running() const { return pid_ > 0; }

  int Port() const { return port_; }
  std::string Url() const;  // "nats://127.0.0.1:<port>"
  // The server's own temporary directory, removed with the object.
  const std::filesystem::path& Directory() const { return directory_; }
  // What the server wrote, for a failing test's message.
  std::string Log() const;
  // Replaces the extra configuration for the next Start.
  void SetExtraConfig(std::string extraConfig) { extraConfig_ = std::move(extraConfig); }

 private:
  bool WaitUntilAccepting();
  void WriteConfig() const;

  std::filesystem::path directory_;
  std::string extraConfig_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The path of a fresh temporary directory under the system's, or empty.
std::filesystem::path MakeTemporaryDirectory(const std::string& stem);

}  // namespace testing_support
