// What the console knows of the fleet: the latest state of every base of
// every system in the fleet file, since when the console has seen it, and
// the outcome of the last action on it. Shared by the refresh thread and the
// server's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "status_reply.h"

namespace console {

// The outcome of one action on one base of one system.
struct ActionOutcome {
  std::string address;
  std::string base;
  std::string action;
  bool ok = false;
  // The agent's return code, or the messaging layer's.
  uint32_t returnCode = 0;
  // The agent's reason text, or what the console knows of a failure.
  std::string text;
  int64_t atMs = 0;
};

nlohmann::json ToJson(const ActionOutcome& outcome);

int64_t NowMs();

class FleetView {
 public:
  explicit FleetView(std::vector<std::string> addresses);

  const std::vector<std::string>& Addresses() const { return addresses_; }
  bool Knows(const std::string& address) const;

  // Takes the rows of one refresh: one list per address, in their order.
  void Update(const std::vector<std::vector<tool::StatusRow>>& systems, int64_t nowMs);
  // How long the last refresh took, asking included, for the page.
  void SetRefreshDuration(double ms);
  void Record(const ActionOutcome& outcome);

  // The whole view, as the page reads it.
  nlohmann::json Snapshot(bool readOnly) const;

 private:
  // One base as last seen; `details` holds what the status record carries
  // beyond state and process ids, shown by the page as it comes.
  struct Cell {
    std::string state;
    std::vector<uint32_t> pids;
    uint32_t returnCode = 0;
    int64_t sinceMs = 0;
    // Whether the state was already so at the console's first look, so that
    // `sinceMs` is only when it was first seen.
    bool sinceFirstLook = false;
    nlohmann::json details = nlohmann::json::object();
  };
  struct System {
    std::string name;
    // Empty when the system answered; else why it gave no list.
    std::string failure;
    uint32_t returnCode = 0;
    int64_t failingSinceMs = 0;
    std::map<std::string, Cell> bases;
  };

  void UpdateSystem(System& system, const std::vector<tool::StatusRow>& rows, int64_t nowMs,
                    bool firstLook);

  const std::vector<std::string> addresses_;
  mutable std::mutex mutex_;
  std::map<std::string, System> systems_;
  std::map<std::pair<std::string, std::string>, ActionOutcome> outcomes_;
  int64_t refreshedMs_ = 0;
  uint64_t refreshes_ = 0;
  double refreshDurationMs_ = 0;
};

}  // namespace console
