// The bases the agent serves, each with its backend and its own serial queue:
// commands to one base run one at a time in arrival order, different bases
// side by side.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backends/backend.h"
#include "backends/backend_factory.h"
#include "config/config.h"
#include "support/serial_queue.h"

namespace agent {

// The backend is touched only by jobs on the base's own queue (a changed
// base gets its new backend through a job too). Jobs refer to the entry by
// plain pointer: it outlives them, since destroying it waits for its queue.
struct BaseEntry {
  explicit BaseEntry(std::unique_ptr<Backend> initial) : backend(std::move(initial)) {}
  std::unique_ptr<Backend> backend;
  SerialQueue queue;  // last: its thread ends before the backend goes
};

struct ReloadSummary {
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
};

class BaseRegistry {
 public:
  explicit BaseRegistry(BackendFactory factory);
  // Finishes every queued command.
  ~BaseRegistry();
  BaseRegistry(const BaseRegistry&) = delete;
  BaseRegistry& operator=(const BaseRegistry&) = delete;

  // Replaces the list of bases. Nothing changes unless every new or changed
  // base gets its backend; the reason comes back then. Bases that stay as
  // they were keep their backend; removed ones finish their queue. Running
  // processes are never touched.
  std::string Apply(const std::vector<BaseConfig>& bases, ReloadSummary* summary = nullptr);

  // Null for an unknown name.
  std::shared_ptr<BaseEntry> Find(const std::string& name) const;
  size_t Size() const;
  // Every base, in name order.
  std::vector<std::pair<std::string, std::shared_ptr<BaseEntry>>> Entries() const;

  // Takes no more commands and waits until the queued ones have run.
  void Drain();
  // Lets go of removed bases whose last command has run, and of their
  // threads; how many went.
  size_t ReleaseFinished();

 private:
  struct Slot {
    BaseConfig config;
    std::shared_ptr<BaseEntry> entry;
  };

  BackendFactory factory_;
  mutable std::mutex lock_;
  std::map<std::string, Slot> bases_;
  // Removed bases, kept until their queue has finished.
  std::vector<std::shared_ptr<BaseEntry>> retired_;
};

}  // namespace agent
