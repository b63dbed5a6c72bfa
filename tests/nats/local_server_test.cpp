// The connection to a server on this system's loopback interface: no
// password for whoever holds the server's port while it is down, and a
// client the server refused that comes back once the right server does.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nats_fixture.h"

namespace nats_tests {
namespace {

using namespace std::chrono_literals;

std::string RcLine(uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "rc %08X\n", code);
  return text;
}

std::string PasswordOnly(const std::string& password) {
  return "authorization {\n  user: svc\n  password: \"" + password + "\"\n}\n";
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A plain socket on a port of 127.0.0.1, as any local user may hold one
// while the server that belongs there is down: it greets each client as a
// server would and keeps what they send.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 16) == 0;
    if (listening_) thread_ = std::thread([this] { Serve(); });
  }
  ~PortHolder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int client : clients_) close(client);
    close(listener_);
  }
  bool Listening() const { return listening_; }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    static constexpr char kInfo[] =
        "INFO {\"server_id\":\"holder\",\"version\":\"2.9.0\",\"proto\":1,\"headers\":true,"
        "\"max_payload\":1048576,\"auth_required\":true}\r\n";
    // Bounded by the test: the holder goes with it.
    while (!stop_) {
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      for (const int client : clients_) watched.push_back({client, POLLIN, 0});
      if (poll(watched.data(), watched.size(), 50) <= 0) continue;
      if ((watched[0].revents & POLLIN) != 0) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          (void)!write(client, kInfo, sizeof kInfo - 1);
          clients_.push_back(client);
        }
      }
      for (size_t i = 1; i < watched.size(); ++i) {
        if ((watched[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buffer[4096];
        const ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
        if (got <= 0) continue;
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<size_t>(got));
      }
    }
  }

  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// While the server is down, its port is anyone's: the programs refuse to
// start rather than send their password there. Only a file that accepts the
// risk sends it, and the holder of the port gets it.
TEST_F(NatsTest, NoPasswordGoesToWhoeverHoldsTheLocalServersPortWhileItIsDown) {
  server_->Stop();
  server_->SetExtraConfig(
      "authorization {\n  users = [\n    {user: svc, password: \"strict-pw\"}\n"
      "    {user: risky, password: \"risky-pw\"}\n  ]\n}\n");
  ASSERT_TRUE(server_->Start()) << server_->Log();
  std::ofstream(scratch_ / "strict.pw") << "strict-pw\n";
  std::ofstream(scratch_ / "risky.pw") << "risky-pw\n";
  const auto strict =
      Config("strict.toml", kLocal, "[auth]\nuser = \"svc\"\npassword_file = \"strict.pw\"");
  const auto risky = Config("risky.toml", kSys1,
                            "[auth]\nallow_unprivileged_local_server = true\n"
                            "user = \"risky\"\npassword_file = \"risky.pw\"");
  StartPeer("Echo", risky);
  server_->Stop();
  PortHolder holder(server_->Port());
  ASSERT_TRUE(holder.Listening());

  const Finished tool = RunTool("svcdown", {"/N:TCP::sys1", "/BASE:B1", "/BATCH"}, strict);
  EXPECT_NE(tool.exitCode, 0);
  const std::string refusal = "a password would go to 127.0.0.1:" + std::to_string(server_->Port());
  EXPECT_NE(tool.err.find(refusal), std::string::npos) << tool.err;
  // A service that would keep trying until a server answers.
  const Finished peer = nats_tests::Run(
      NATS_PEER_PATH, {"serve", "Echo2", "--ready", (scratch_ / "never").string()},
      [&] {
        Environment environment = EnvironmentFor(strict);
        environment.emplace_back("WTLIPC_RETRY_CONNECT", "1");
        return environment;
      }(),
      scratch_ / "strict-peer", 10s);
  EXPECT_NE(peer.exitCode, 0);
  EXPECT_NE(peer.err.find(refusal), std::string::npos) << peer.err;

  // The one that accepted the risk came back to the port and gave itself away.
  EXPECT_TRUE(WaitFor([&] { return holder.Received().find("risky-pw") != std::string::npos; }, 5s))
      << holder.Received();
  EXPECT_EQ(holder.Received().find("strict-pw"), std::string::npos) << holder.Received();
}

// After the same login was refused twice, the NATS client gives up on the
// connection for good; the library opens a new one, and the service answers
// again once the right server is back. Its log tells of the loss and the
// return.
TEST_F(NatsTest, AServiceRefusedTwiceAnswersAgainOnceTheRightServerIsBack) {
  server_->Stop();
  server_->SetExtraConfig(PasswordOnly("right-pw"));
  ASSERT_TRUE(server_->Start()) << server_->Log();
  std::ofstream(scratch_ / "svc.pw") << "right-pw\n";
  const std::string auth =
      "[auth]\nallow_unprivileged_local_server = true\nuser = \"svc\"\npassword_file = \"svc.pw\"";
  StartPeer("Echo", Config("sys1.toml", kSys1, auth));
  const auto local = Config("local.toml", kLocal, auth);
  ASSERT_EQ(Request("Asker", "TCP::sys1::Echo", "x", local).out, RcLine(0) + "param x\n");

  const std::string url = "nats://127.0.0.1:" + std::to_string(server_->Port());
  const auto log = [&] { return ReadText(scratch_ / "peer1" / "err.txt"); };
  server_->Stop();
  server_->SetExtraConfig(PasswordOnly("another-pw"));
  ASSERT_TRUE(server_->Start()) << server_->Log();
  // Refused every 250 ms, the client gives up after the second refusal.
  EXPECT_TRUE(WaitFor([&] { return log().find("connecting anew") != std::string::npos; }, 10s))
      << log();
  server_->Stop();
  server_->SetExtraConfig(PasswordOnly("right-pw"));
  ASSERT_TRUE(server_->Start()) << server_->Log();

  EXPECT_TRUE(WaitFor(
      [&] {
        return Request("Asker", "TCP::sys1::Echo", "y", local, "again").out ==
               RcLine(0) + "param y\n";
      },
      20s))
      << log();
  const std::string text = log();
  EXPECT_NE(text.find("wtlipc32: lost the messaging server " + url + ": "), std::string::npos)
      << text;
  EXPECT_NE(text.find("authentication failed"), std::string::npos) << text;
  EXPECT_NE(text.find("wtlipc32: connected again to the messaging server " + url + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("right-pw"), std::string::npos);
}

}  // namespace
}  // namespace nats_tests
