// A TCP relay on 127.0.0.1 in front of a real server that stands for a slow
// or distant one: it answers a new connection only after `greetingDelay`,
// and delivers what a client sends `latency` late (what the server sends
// goes straight through). Stops its threads and closes everything when it
// goes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nats_tests {

class SlowLink {
 public:
  SlowLink(int serverPort, std::chrono::milliseconds greetingDelay,
           std::chrono::milliseconds latency);
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  bool Listening() const { return listener_ >= 0; }
  std::string Url() const;  // "nats://127.0.0.1:<port>"

 private:
  void Accept();
  void Relay(int client);

  int serverPort_;
  std::chrono::milliseconds greetingDelay_;
  std::chrono::milliseconds latency_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace nats_tests
