/*
 * Runs a real server process for the length of a test. The constructor makes a directory and picks
 * a port; Start writes the configuration, forks, executes the server and polls the port until a
 * connection succeeds. The methods share pid_, which is above zero while there is a child to stop
 * and reap and goes back to -1 once Stop or WaitUntilAccepting has collected it. Port and
 * directory outlast a Stop, so the next Start uses them again.
 */
#include "nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// execl takes this path as it stands, without a search through PATH.
constexpr const char* kServerProgram = "/usr/sbin/nats-server";
constexpr auto kStartBound = std::chrono::seconds(10);
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(20);

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the kernel hands out as free just now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Port 0 leaves the choice to bind; getsockname then writes the chosen port into the same
  // address.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // The server has to bind the port itself, so it is released here. A failure above leaves 0,
  // which Start refuses.
  close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Waits for the child at most `bound`; true when it has ended.
bool Reaped(pid_t pid, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  do {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // A negative result, as for a child already collected, also counts as ended, or the loop would
    // wait out the bound for nothing.
    if (done == pid || done < 0) return true;
    std::this_thread::sleep_for(kPoll);
  } while (Clock::now() < end);
  return false;
}

}  // namespace

fs::path MakeTemporaryDirectory(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

NatsServer::NatsServer(std::string extraConfig, bool start)
    : directory_(MakeTemporaryDirectory("nats-server")), extraConfig_(std::move(extraConfig)) {
  port_ = FreePort();
  if (start) Start();
}

NatsServer::~NatsServer() {
  Stop();
  // Stop comes first, so the server no longer writes to the directory. With an error code, a
  // failed removal does not throw out of the destructor.
  std::error_code ignored;
  if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

std::string NatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsServer::WriteConfig() const {
  std::ofstream config(directory_ / "server.conf", std::ios::trunc);
  config << "listen: 127.0.0.1:" << port_ << "\n" << extraConfig_ << "\n";
}

std::string NatsServer::Log() const {
  std::ifstream in(directory_ / "server.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool NatsServer::Start() {
  if (Running()) return true;
  if (directory_.empty() || port_ == 0) return false;
  WriteConfig();
  const std::string config = (directory_ / "server.conf").string();
  const std::string log = (directory_ / "server.log").string();
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    // If the parent died before prctl took effect, no signal would come; the changed parent id
    // shows it.
    if (getppid() != parent) _exit(127);
    execl(kServerProgram, kServerProgram, "-c", config.c_str(), "-l", log.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl failed. _exit skips the exit handlers and stream buffers copied from
    // the test.
    _exit(127);
  }
  if (pid_ < 0) return false;
  if (WaitUntilAccepting()) return true;
  // Ends a server that ran but did not accept in time; if the child was already reaped, pid_ is -1
  // and this does nothing.
  Stop();
  return false;
}

bool NatsServer::WaitUntilAccepting() {
  const auto end = Clock::now() + kStartBound;
  while (Clock::now() < end) {
    int status = 0;
    // Checked before the port, so a child that has ended is noticed even if another process
    // answers there.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended: a bad configuration or the port taken
      return false;
    }
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Reaped(pid_, kStopBound)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

}  // namespace testing_support
