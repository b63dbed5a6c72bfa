/*
 * Keeps the latest known state of each system and its bases, and renders it as JSON for the page.
 * Update merges a round of status rows, Record adds the outcome of an action, and Snapshot joins
 * the two by address and base. These run under one mutex, so a snapshot does not see a half-merged
 * round. Times are wall-clock milliseconds handed in by the caller, and a state's start is the
 * moment it was first seen here, not when it really began.
 */
#include "fleet_view.h"

#include <algorithm>
#include <set>

namespace console {

using nlohmann::json;

namespace {

// The words a system-wide failure row carries in place of a state.
bool IsSystemFailure(const tool::StatusRow& row) { return row.base.empty(); }

// What the agent tells beyond the state, for the page's details of a base.
nlohmann::json DetailsOf(const tool::StatusRow& row) {
  nlohmann::json details = nlohmann::json::object();
  // Without detail the page still gets an empty object, not null.
  if (!row.detail) return details;
  details["phase"] = tool::PhaseWord(row.detail->phase);
  details["wanted"] = tool::WantedWord(row.detail->wanted);
  details["restarts"] = row.detail->restarts;
  // A zero time means none is known, so the entry is left out rather than shown as 1970.
  if (row.detail->since != 0) details["phase since"] = row.detail->since;
  const std::string exit = tool::LastExitText(*row.detail);
  if (!exit.empty()) details["last exit"] = exit;
  return details;
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reply to an action and the fleet snapshot both use this form, so a changed key affects both.
json ToJson(const ActionOutcome& outcome) {
  return json{{"address", outcome.address}, {"base", outcome.base},     {"action", outcome.action},
              {"ok", outcome.ok},           {"rc", outcome.returnCode}, {"text", outcome.text},
              {"at", outcome.atMs}};
}

FleetView::FleetView(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
  // Every address gets its entry here, before any refresh; Snapshot looks systems up with at(),
  // which would throw for a missing one.
  for (const std::string& address : addresses_) systems_[address].name = address;
}

// Takes no lock: the address list is filled by the constructor and not changed by the methods
// here.
bool FleetView::Knows(const std::string& address) const {
  return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

void FleetView::Update(const std::vector<std::vector<tool::StatusRow>>& systems, int64_t nowMs) {
  std::lock_guard lock(mutex_);
  const bool firstLook = refreshes_ == 0;
  // Rows are matched to addresses by position, so the caller has to keep the order of the address
  // list. If fewer systems are passed, the rest keep their earlier state.
  for (size_t i = 0; i < addresses_.size() && i < systems.size(); ++i) {
    UpdateSystem(systems_[addresses_[i]], systems[i], nowMs, firstLook);
  }
  refreshedMs_ = nowMs;
  ++refreshes_;
}

void FleetView::UpdateSystem(System& system, const std::vector<tool::StatusRow>& rows,
                             int64_t nowMs, bool firstLook) {
  // No rows means no news: the earlier state stays as it was, failure included.
  if (rows.empty()) return;
  if (IsSystemFailure(rows.front())) {
    // The start of an outage is set only on the change from answering to failing, so repeated
    // failures do not move it. The bases are left alone and the page can still show their last
    // known states.
    if (system.failure.empty()) system.failingSinceMs = nowMs;
    system.failure = rows.front().state;
    system.returnCode = rows.front().returnCode;
    return;
  }
  system.failure.clear();
  system.returnCode = 0;
  system.name = rows.front().system;
  std::set<std::string> seen;
  for (const tool::StatusRow& row : rows) {
    seen.insert(row.base);
    Cell& cell = system.bases[row.base];
    // The time moves only when the state changes: the same state seen at 1000 and 3000 keeps 1000,
    // and a different one at 5000 sets 5000. A zero time marks a cell just created.
    if (cell.state != row.state || cell.sinceMs == 0) {
      cell.sinceMs = nowMs;
      // True when the state was already there at the first sight of this base, so its real start
      // may be earlier. The old state is tested here and must not be overwritten before.
      cell.sinceFirstLook = firstLook || cell.state.empty();
    }
    cell.state = row.state;
    cell.pids = row.pids;
    cell.returnCode = row.returnCode;
    cell.details = DetailsOf(row);
  }
  // A base the agent no longer lists (its configuration changed) goes.
  std::erase_if(system.bases, [&](const auto& entry) { return !seen.contains(entry.first); });
}

void FleetView::SetRefreshDuration(double ms) {
  std::lock_guard lock(mutex_);
  refreshDurationMs_ = ms;
}

void FleetView::Record(const ActionOutcome& outcome) {
  std::lock_guard lock(mutex_);
  // Only the latest outcome for a base is kept; a new action replaces it.
  outcomes_[{outcome.address, outcome.base}] = outcome;
}

json FleetView::Snapshot(bool readOnly) const {
  std::lock_guard lock(mutex_);
  json systems = json::array();
  std::set<std::string> allBases;
  for (const std::string& address : addresses_) {
    const System& system = systems_.at(address);
    json bases = json::array();
    for (const auto& [name, cell] : system.bases) {
      // Gathers the names across all systems, sorted and without duplicates, including bases last
      // seen on a system that now fails.
      allBases.insert(name);
      json base{{"base", name},
                {"state", cell.state},
                {"pids", cell.pids},
                {"since", cell.sinceMs},
                {"sinceFirstLook", cell.sinceFirstLook},
                {"details", cell.details}};
      if (const auto outcome = outcomes_.find({address, name}); outcome != outcomes_.end()) {
        base["outcome"] = ToJson(outcome->second);
      }
      bases.push_back(std::move(base));
    }
    json entry{{"address", address},
               {"name", system.name},
               {"answered", system.failure.empty() && refreshes_ != 0},
               {"bases", std::move(bases)}};
    if (!system.failure.empty()) {
      entry["failure"] = system.failure;
      entry["rc"] = system.returnCode;
      entry["failingSince"] = system.failingSinceMs;
    }
    systems.push_back(std::move(entry));
  }
  return json{{"systems", std::move(systems)},   {"bases", allBases},
              {"refreshed", refreshedMs_},       {"refreshes", refreshes_},
              {"refreshMs", refreshDurationMs_}, {"readOnly", readOnly}};
}

}  // namespace console
