/*
 * Runs one thread that decides when a base's backend gets its Supervise call. The public calls
 * push events; Run gathers the names that events and due times ask for, and Look posts a job to
 * each base's queue. The job sends its result back as a Looked event, so due_, children_ and
 * pending_ change on this thread alone and need no lock.
 */
#include "nodes/supervisor.h"

#include <algorithm>

namespace agent {
namespace {

// Bounds the wait when nothing is due: a base added or ended meanwhile
// announces itself by an event anyway.
constexpr auto kIdleWait = std::chrono::seconds(5);

}  // namespace

Supervisor::Supervisor(BaseRegistry& registry, SupervisionSink* sink)
    : registry_(registry), sink_(sink), thread_([this] { Run(); }) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Stop() {
  // Set before the join, so that a look job starting from now on returns without touching the
  // backend.
  stopped_ = true;
  events_.End();
  if (thread_.joinable()) thread_.join();
}

void Supervisor::LookAtAll(bool boot) {
  events_.Push(Event{boot ? Event::Kind::Boot : Event::Kind::All, {}, {}, {}});
}

void Supervisor::ChildrenEnded(const std::vector<pid_t>& pids) {
  if (pids.empty()) return;
  events_.Push(Event{Event::Kind::Ended, {pids.begin(), pids.end()}, {}, {}});
}

Supervisor::Clock::time_point Supervisor::NextDue() const {
  // With one base due in 1 s and another in 3 s the wait is 1 s; with none due it is kIdleWait.
  Clock::time_point next = Clock::now() + kIdleWait;
  for (const auto& [base, due] : due_) next = std::min(next, due);
  return next;
}

void Supervisor::Run() {
  for (;;) {
    auto popped = events_.PopUntil(NextDue());
    if (popped.ended) return;
    // Bases to look at now, and whether as the boot's first look.
    std::set<std::string> wanted;
    // Holds for the whole batch: one Boot event makes every look of this round a boot look.
    bool boot = false;
    for (Event& event : popped.items) Handle(event, wanted, boot);
    const Clock::time_point now = Clock::now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      wanted.insert(it->first);
      // Taken out until the look's result sets a new time; a past time left here would keep the
      // loop from waiting.
      it = due_.erase(it);
    }
    for (const std::string& base : wanted) Look(base, boot);
  }
}

void Supervisor::Handle(Event& event, std::set<std::string>& wanted, bool& boot) {
  switch (event.kind) {
    case Event::Kind::Boot:
      boot = true;
      [[fallthrough]];
    case Event::Kind::All:
      for (const auto& [base, entry] : registry_.Entries()) wanted.insert(base);
      break;
    case Event::Kind::Ended:
      for (const int64_t pid : event.pids) {
        const auto found = children_.find(pid);
        if (found == children_.end()) {
          // Started by a command since the base's last look: whose it was
          // is not known here.
          for (const auto& [base, entry] : registry_.Entries()) wanted.insert(base);
          continue;
        }
        wanted.insert(found->second);
        children_.erase(found);
      }
      break;
    case Event::Kind::Looked:
      pending_.erase(event.base);
      // The result lists the base's children afresh, so its old process ids go first.
      std::erase_if(children_, [&](const auto& child) { return child.second == event.base; });
      for (const int64_t pid : event.result.children) children_[pid] = event.base;
      if (sink_ && event.result.restarts != 0) sink_->Restarted(event.base, event.result.restarts);
      if (event.result.next) {
        due_[event.base] = *event.result.next;
      } else {
        due_.erase(event.base);
      }
      break;
  }
}

void Supervisor::Look(const std::string& base, bool boot) {
  if (pending_.count(base) != 0) return;
  const std::shared_ptr<BaseEntry> entry = registry_.Find(base);
  if (!entry) {
    std::erase_if(children_, [&](const auto& child) { return child.second == base; });
    return;
  }
  // The entry outlives the job: destroying it waits for its queue.
  BaseEntry* target = entry.get();
  const bool posted = target->queue.Post([this, target, base, boot] {
    if (stopped_) return;
    Event looked{Event::Kind::Looked, {}, base, target->backend->Supervise(boot)};
    events_.Push(std::move(looked));
  });
  // Marked only if the queue took the job, since the job's Looked event clears the mark. That
  // event is handled on this same thread, so it cannot come before the mark.
  if (posted) pending_.insert(base);
}

}  // namespace agent
