#include "slow_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

namespace nats_tests {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 50;

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Waits at most kPollMs for `fd` to be readable; false when it is not (yet).
bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, kPollMs) > 0;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Chunks read from one side, each due `latency` after it came.
class DelayLine {
 public:
  void Push(std::string bytes, Clock::time_point due) {
    {
      std::lock_guard hold(lock_);
      chunks_.push_back({due, std::move(bytes)});
    }
    ready_.notify_one();
  }
  void Close() {
    {
      std::lock_guard hold(lock_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // Delivers to `fd` until closed and drained, or `fd` fails.
  void Deliver(int fd) {
    std::unique_lock hold(lock_);
    for (;;) {
      ready_.wait(hold, [this] { return closed_ || !chunks_.empty(); });
      if (chunks_.empty()) return;
      auto [due, bytes] = std::move(chunks_.front());
      chunks_.pop_front();
      hold.unlock();
      std::this_thread::sleep_until(due);
      if (!SendAll(fd, bytes)) return;
      hold.lock();
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::pair<Clock::time_point, std::string>> chunks_;
  bool closed_ = false;
};

}  // namespace

SlowLink::SlowLink(int serverPort, std::chrono::milliseconds greetingDelay,
                   std::chrono::milliseconds latency)
    : serverPort_(serverPort), greetingDelay_(greetingDelay), latency_(latency) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

SlowLink::~SlowLink() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& relay : relays_) relay.join();
  if (listener_ >= 0) close(listener_);
}

std::string SlowLink::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void SlowLink::Accept() {
  while (!stopping_) {
    if (!Readable(listener_)) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard hold(lock_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void SlowLink::Relay(int client) {
  const auto greeting = Clock::now() + greetingDelay_;
  while (!stopping_ && Clock::now() < greeting) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  const int server = stopping_ ? -1 : ConnectTo(serverPort_);
  if (server >= 0) {
    DelayLine toServer;
    std::thread deliverer([&] { toServer.Deliver(server); });
    char buffer[16384];
    bool open = true;
    while (open && !stopping_) {
      pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(entries, 2, kPollMs) <= 0) continue;
      if (entries[0].revents != 0) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        toServer.Push(std::string(buffer, static_cast<size_t>(n)), Clock::now() + latency_);
      }
      if (entries[1].revents != 0) {
        const ssize_t n = recv(server, buffer, sizeof buffer, 0);
        open = n > 0 && SendAll(client, std::string(buffer, static_cast<size_t>(n)));
      }
    }
    toServer.Close();
    shutdown(server, SHUT_RDWR);
    deliverer.join();
    close(server);
  }
  close(client);
}

}  // namespace nats_tests
