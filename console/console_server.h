// The console's HTTP side: the page, its script and style, and the JSON API,
// every request but the static files checked for the token.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "console_options.h"
#include "fleet_view.h"
#include "messaging/service_node.h"

namespace httplib {
class Server;
}

namespace console {

class ConsoleServer {
 public:
  // `refreshSoon` asks the refresh thread for a refresh now, after an action.
  ConsoleServer(const Options& options, std::string token, FleetView& view,
                messaging::ServiceNode& node, std::function<void()> refreshSoon);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // The bound port, or -1 with the reason on standard error.
  int Bind();
  // Serves until Stop; false if the server could not run.
  bool Serve();
  void Stop();

 private:
  void Routes();

  const Options options_;
  const std::string token_;
  FleetView& view_;
  messaging::ServiceNode& node_;
  std::function<void()> refreshSoon_;
  std::unique_ptr<httplib::Server> server_;
};

// 32 bytes from the system's random source, as hexadecimal; empty if the
// source failed.
std::string NewToken();

// Whether `given` is the token, compared in constant time.
bool TokenMatches(const std::string& given, const std::string& token);

}  // namespace console
