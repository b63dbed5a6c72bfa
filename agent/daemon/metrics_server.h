// Serves the agent's metrics over HTTP (GET /metrics) on the address of its
// configuration, on a thread of its own, one request at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "daemon/metrics.h"
#include "nodes/base_registry.h"

namespace httplib {
class Server;
}

namespace agent {

// Each base's status read on its own queue, after what waits there (as a
// list does), for at most `wait`; a base that does not answer by then is
// left without status.
AgentSample SampleAgent(const BaseRegistry& registry, std::chrono::milliseconds wait);

class MetricsServer {
 public:
  using Scrape = std::function<std::string()>;
  // Listening when it returns; null with `error` set when the address cannot
  // be bound.
  static std::unique_ptr<MetricsServer> Start(const ListenAddress& address, Scrape scrape,
                                              std::string& error);
  // Stops serving and waits for its thread.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port bound (the configured one, or the one the system chose for 0).
  uint16_t Port() const { return port_; }

 private:
  MetricsServer(std::unique_ptr<httplib::Server> server, uint16_t port);

  std::unique_ptr<httplib::Server> server_;
  uint16_t port_;
  std::thread thread_;
};

}  // namespace agent
