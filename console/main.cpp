// talven-console: the fleet at a glance in a browser, with stop, start and
// restart of its bases, served on loopback to whoever has the token.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_options.h"
#include "console_server.h"
#include "fleet_file.h"
#include "fleet_status.h"
#include "fleet_view.h"
#include "messaging/service_node.h"
#include "node_failure.h"

namespace {

constexpr const char* kNodeName = "SvcConsole";

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: talven-console --fleet FILE [--read-only] [--listen ADDRESS] [--port PORT]\n"
      "                      [--interval MS] [--wait MS]\n"
      "       talven-console --help | --version\n"
      "\n"
      "Serves a page with the state of every base of every system in FILE (one\n"
      "network address a line, as svcstat /FLEET: reads it), refreshed every MS\n"
      "milliseconds (--interval, 2000), each refresh waiting at most --wait MS (5000)\n"
      "for the systems' answers; and, unless --read-only, stop, start and restart\n"
      "of their bases, sent with the configuration and key of WTLIPC_CONFIG.\n"
      "It listens on 127.0.0.1 port 8370 unless told otherwise (--port 0: any free\n"
      "port); an address other than loopback is served --read-only only. The\n"
      "address to open, with its token, is printed on standard output.\n",
      out);
}

// Refreshes the view every interval, or at once when asked, until stopped.
class Refresher {
 public:
  // The node and the view are held by reference, so both must outlive the refresher; Run below
  // declares them first, and they are destroyed after it.
  Refresher(messaging::ServiceNode& node, console::FleetView& view, uint32_t intervalMs,
            uint32_t waitMs)
      : node_(node), view_(view), intervalMs_(intervalMs), waitMs_(waitMs) {}

  // The body of the refresh thread. The lock guards the two flags and is released while the
  // systems are asked, so Soon and Stop need not wait out a refresh. A flag set meanwhile is found
  // by the wait's predicate, which is checked before sleeping: Soon then brings another refresh at
  // once, and Stop ends the loop after the refresh in progress.
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      const auto start = std::chrono::steady_clock::now();
      view_.Update(tool::AskEachSystem(node_, view_.Addresses(), waitMs_), console::NowMs());
      view_.SetRefreshDuration(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      lock.lock();
      // The interval runs from the end of one refresh to the start of the next: with 2000 ms and
      // refreshes that take 300 ms, they start about 2300 ms apart.
      cv_.wait_for(lock, std::chrono::milliseconds(intervalMs_),
                   [this] { return stopping_ || soon_; });
      // The lock is held from the predicate's last check to this line, so no request slips in
      // between and is lost. Several requests made during one refresh lead to a single further
      // one.
      soon_ = false;
    }
  }
  void Soon() {
    std::lock_guard lock(mutex_);
    soon_ = true;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  messaging::ServiceNode& node_;
  console::FleetView& view_;
  const uint32_t intervalMs_;
  const uint32_t waitMs_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool soon_ = false;
  bool stopping_ = false;
};

int Run(const console::Options& options) {
  const std::optional<std::vector<std::string>> addresses =
      tool::ReadFleetFile(options.fleetFile.c_str(), "talven-console");
  if (!addresses) return 1;
  const std::string token = console::NewToken();
  if (token.empty()) {
    std::fprintf(stderr, "talven-console: the system's random source failed\n");
    return 1;
  }
  // SIGINT and SIGTERM end the server; every thread started from here on
  // leaves them to the one that waits for them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  // A thread inherits its creator's mask, so this has to precede the node and both threads below.
  // sigwait needs the signals blocked too, or their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  messaging::ServiceNode node(kNodeName, 0);
  if (!node.IsRegistered()) {
    std::fprintf(stderr, "talven-console: %s\n", tool::NodeFailureCause(kNodeName).c_str());
    return 2;
  }
  console::FleetView view(*addresses);
  Refresher refresher(node, view, options.intervalMs, options.waitMs);
  console::ConsoleServer server(options, token, view, node, [&refresher] { refresher.Soon(); });
  const int port = server.Bind();
  // Neither thread below has started yet, so a plain return will do; a std::thread destroyed while
  // still joinable would terminate the program.
  if (port < 0) return 1;
  // A colon marks an IPv6 address, which a URL needs in brackets so that its own colons are not
  // taken for the one before the port.
  const bool v6 = options.listen.find(':') != std::string::npos;
  std::printf("talven-console: serving%s http://%s%s%s:%d/?token=%s\n",
              options.readOnly ? " read-only" : "", v6 ? "[" : "", options.listen.c_str(),
              v6 ? "]" : "", port, token.c_str());
  // Output to a pipe or a file is buffered, and Serve blocks next: without the flush the address
  // could stay unseen until the program ends.
  std::fflush(stdout);

  std::thread refreshing([&refresher] { refresher.Run(); });
  std::thread signals([&endSignals, &server] {
    int signal = 0;
    sigwait(&endSignals, &signal);
    server.Stop();
  });
  const bool served = server.Serve();
  // Ended by a signal, or by a failure: the signal thread is woken either way.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  // The refresh thread uses the node and the view, so it is joined before they go. Stop does not
  // interrupt a refresh under way, and the join lasts until that one is done.
  refresher.Stop();
  refreshing.join();
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const console::ParsedOptions parsed =
      console::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::fprintf(stderr, "talven-console: %s\n", parsed.error.c_str());
    PrintUsage(stderr);
    return 1;
  }
  if (parsed.options->help) {
    PrintUsage(stdout);
    return 0;
  }
  if (parsed.options->version) {
    std::printf("talven-console %s\n", TALVEN_VERSION);
    return 0;
  }
  return Run(*parsed.options);
}
