/*
 * A scrape posts one status job per base to that base's queue, then waits under one deadline for
 * the jobs to count themselves down. Each GET /metrics runs the scrape callback given to Start and
 * sends back its text. The port is bound before the serving thread exists, so a failed bind
 * reaches the caller as an error.
 */
#include "daemon/metrics_server.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "nodes/svcmgr_node.h"

namespace agent {
namespace {

// A scrape's statuses, shared with the jobs that may finish after it gave up.
struct Gather {
  std::mutex lock;
  std::condition_variable done;
  AgentSample sample;
  size_t remaining = 0;
};

constexpr time_t kRequestTimeoutSeconds = 5;
constexpr int kStartWaitMs = 5000;

}  // namespace

AgentSample SampleAgent(const BaseRegistry& registry, std::chrono::milliseconds wait) {
  auto gather = std::make_shared<Gather>();
  const auto entries = registry.Entries();
  // Held while posting: a job that finishes early blocks here until wait_for lets go of the lock,
  // so `remaining` counts every queued job before the first one decrements it.
  std::unique_lock hold(gather->lock);
  gather->sample.bases.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    BaseEntry* target = entries[i].second.get();
    gather->sample.bases[i].name = entries[i].first;
    gather->sample.bases[i].waiting = target->queue.Waiting();
    const SerialQueue::Posted posted =
        target->queue.PostWithin(kMaxQueuedCommands, [gather, target, i] {
          // Read before taking the lock, so a slow base holds up neither the other jobs nor the
          // scrape's deadline.
          BaseStatus status = target->backend->Status();
          std::lock_guard job(gather->lock);
          gather->sample.bases[i].status = std::move(status);
          if (--gather->remaining == 0) gather->done.notify_one();
        });
    // A job that was not queued is not waited for: with three bases and one post refused,
    // `remaining` starts at 2 and the third base stays without status.
    if (posted == SerialQueue::Posted::Queued) ++gather->remaining;
  }
  gather->done.wait_for(hold, wait, [&] { return gather->remaining == 0; });
  return gather->sample;  // a copy: late jobs still write to theirs
}

std::unique_ptr<MetricsServer> MetricsServer::Start(const ListenAddress& address, Scrape scrape,
                                                    std::string& error) {
  auto server = std::make_unique<httplib::Server>();
  // One request at a time: a scrape is rare, and a flood must not take threads.
  server->new_task_queue = [] { return new httplib::ThreadPool(1); };
  server->set_read_timeout(kRequestTimeoutSeconds, 0);
  server->set_write_timeout(kRequestTimeoutSeconds, 0);
  // The connection closes after one response; an idle client would otherwise keep the only worker.
  server->set_keep_alive_max_count(1);
  server->set_payload_max_length(0);
  server->Get("/metrics",
              [scrape = std::move(scrape)](const httplib::Request&, httplib::Response& response) {
                response.set_content(scrape(), "text/plain; version=0.0.4; charset=utf-8");
              });
  // bind_to_any_port returns the chosen port or a negative value, bind_to_port only a bool, so
  // both are brought to one form: a port, or -1 for failure.
  const int port = address.port == 0 ? server->bind_to_any_port(address.host)
                   : server->bind_to_port(address.host, address.port) ? address.port
                                                                      : -1;
  if (port <= 0) {
    error = "cannot serve metrics on " + address.host + " port " + std::to_string(address.port);
    return nullptr;
  }
  return std::unique_ptr<MetricsServer>(
      new MetricsServer(std::move(server), static_cast<uint16_t>(port)));
}

MetricsServer::MetricsServer(std::unique_ptr<httplib::Server> server, uint16_t port)
    : server_(std::move(server)), port_(port), thread_([this] { server_->listen_after_bind(); }) {
  // A stop before the loop runs would be missed, and the join never end.
  for (int tries = 0; tries < kStartWaitMs && !server_->is_running(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

MetricsServer::~MetricsServer() {
  // Must come before the join: it makes listen_after_bind return, which ends the thread.
  server_->stop();
  thread_.join();
}

}  // namespace agent
