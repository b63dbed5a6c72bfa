#include "backends/process/process_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "backends/process/proc_info.h"
#include "backends/process/process_spawn.h"
#include "daemon/audit.h"
#include "platform/descriptor.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPortProbeMs = 200;
// How often a base kept running is looked at even when no child of ours
// ended: its processes may have been taken over from an earlier agent.
constexpr auto kSupervisePoll = std::chrono::seconds(1);

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "exit=1", "signal=9" or "exit=?" (not our child: its status is unknown).
std::string ExitText(const std::optional<LastExit>& exit) {
  if (!exit) return "exit=?";
  return (exit->signaled ? "signal=" : "exit=") + std::to_string(exit->code);
}

std::optional<LastExit> ExitOf(std::optional<int> status) {
  if (!status) return std::nullopt;
  if (WIFSIGNALED(*status)) return LastExit{true, WTERMSIG(*status), WallSeconds(), {}};
  return LastExit{false, WEXITSTATUS(*status), WallSeconds(), {}};
}

const char* ModeName(RestartMode mode) {
  switch (mode) {
    case RestartMode::OnFailure:
      return "on-failure";
    case RestartMode::Always:
      return "always";
    default:
      return "never";
  }
}

// Whether something accepts a TCP connection on 127.0.0.1:port within a
// short wait (a full accept queue must not hold up the start).
bool PortAnswers(uint16_t port) {
  const platform::posix::Descriptor fd(
      socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.IsOpen()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  pollfd entry{fd.Get(), POLLOUT, 0};
  if (poll(&entry, 1, kPortProbeMs) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// How long a process group may take to go after SIGKILL.
constexpr auto kKillWait = std::chrono::seconds(5);
constexpr auto kPollStart = std::chrono::milliseconds(2);
constexpr auto kPollMax = std::chrono::milliseconds(50);
constexpr auto kSettlePoll = std::chrono::milliseconds(20);
const std::string kNotPermitted(kNotPermittedPrefix);

// The recorded process itself runs: its id has the recorded start time and
// is no zombie.
bool LeaderRuns(const ProcessRecord& record) {
  const std::optional<ProcStat> leader = ReadProcStat(record.pid);
  return leader && leader->startTime == record.startTime && leader->state != 'Z';
}

// One process known by its id and start time, so never taken for a later
// process with its id.
struct Known {
  pid_t pid;
  uint64_t startTime;
  bool Runs() const {
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    return stat && stat->startTime == startTime && stat->state != 'Z';
  }
};

}  // namespace

struct ProcessBackend::Stopping {
  ProcessRecord record;
  Clock::time_point deadline;
  bool ended = false;
  bool refused = false;  // the system did not let us signal it: still runs
  // The session's members when the stop began, while the leader ran: the
  // base's whatever their user, so still killed if the leader ends first.
  std::vector<Known> members{};
};

ProcessBackend::ProcessBackend(std::vector<ProcessSettings> processes,
                               const TrustedDirectoryPtr& state, TrustedDirectoryPtr log,
                               const std::string& fileName, const RestartPolicy& policy,
                               std::string baseName)
    : processes_(std::move(processes)),
      state_(state, fileName + ".state"),
      logDirectory_(std::move(log)),
      logName_(fileName + ".log"),
      policy_(policy),
      baseName_(baseName.empty() ? fileName : std::move(baseName)),
      since_(WallSeconds()) {}

uid_t ProcessBackend::UserOf(const ProcessRecord& record) const {
  if (record.uid) return *record.uid;
  if (record.index < processes_.size() && processes_[record.index].uid) {
    return *processes_[record.index].uid;
  }
  return getuid();
}

std::vector<pid_t> ProcessBackend::Members(const ProcessRecord& record) const {
  if (LeaderRuns(record)) {
    std::vector<pid_t> members = SessionMembers(record.pid, record.startTime, std::nullopt);
    // Had the session ended during the scan, its id could be another's now.
    if (LeaderRuns(record)) return members;
  }
  return SessionMembers(record.pid, record.startTime, UserOf(record));
}

std::vector<pid_t> ProcessBackend::Running(const ProcessRecord& record) const {
  Children::Reap(record.pid);
  const std::optional<ProcStat> leader = ReadProcStat(record.pid);
  if (leader && leader->startTime != record.startTime) {
    // The id belongs to another process now, so our session ended before:
    // an id is not reused while a session or group of that id exists.
    return {};
  }
  if (leader && leader->state != 'Z') return {record.pid};
  return SessionMembers(record.pid, record.startTime, UserOf(record));
}

bool ProcessBackend::ListensOwn(uint16_t port, std::string& error) const {
  const std::optional<std::set<uint64_t>> listeners = LoopbackListeners(port, error);
  if (!listeners || listeners->empty()) return false;
  for (const ProcessRecord& record : records_) {
    std::vector<pid_t> processes = Running(record);
    // A leader's children may hold the socket too: one that forks its server.
    if (processes.size() == 1 && processes.front() == record.pid) {
      const std::vector<pid_t> members = Members(record);
      processes.insert(processes.end(), members.begin(), members.end());
    }
    for (const pid_t pid : processes) {
      if (HoldsSocket(pid, *listeners)) return true;
    }
  }
  return false;
}

void ProcessBackend::ForgetEnded() {
  // The file is the truth: a backend built for a changed base takes over
  // from the one before it, which may have written it since.
  StateContents contents = state_.Read();
  records_ = std::move(contents.records);
  wanted_ = contents.wanted;
  const size_t before = records_.size();
  std::erase_if(records_, [this](const ProcessRecord& record) {
    if (IsRunning(record)) return false;
    ended_.push_back({record, Children::TakeWaitStatus(record.pid)});
    return true;
  });
  if (records_.size() != before) SaveState();
}

std::string ProcessBackend::SaveState() { return SaveAs(wanted_); }

std::string ProcessBackend::SaveAs(Wanted wanted) {
  wanted_ = wanted;
  return state_.Save(records_, wanted);
}

BaseStatus ProcessBackend::Status() {
  ForgetEnded();
  BaseStatus status;
  size_t configured = 0;
  for (const ProcessRecord& record : records_) {
    // A leader that left its workers behind: theirs are the ids that run.
    for (const pid_t pid : Running(record)) status.pids.push_back(pid);
    if (record.index < processes_.size()) ++configured;
  }
  if (records_.empty()) {
    status.state = BaseState::Stopped;
  } else if (configured == processes_.size() && configured == records_.size()) {
    status.state = BaseState::Running;
  } else {
    status.state = BaseState::Partial;
  }
  status.phase = phase_;
  // An end not yet handled by the supervisor is no longer running.
  if (phase_ == BasePhase::Running && records_.empty()) status.phase = BasePhase::Stopped;
  status.since = since_;
  status.restarts = static_cast<uint32_t>(TriesInWindow(Clock::now()));
  status.lastExit = lastExit_;
  status.wanted = wanted_ == Wanted::Running ? WantedState::Running : WantedState::Stopped;
  return status;
}

BackendResult ProcessBackend::Start() {
  ForgetEnded();
  // Asked for now: ends before are history, and a failed base gets its
  // tries again.
  for (const Ended& ended : ended_) {
    if (auto exit = ExitOf(ended.status)) lastExit_ = exit;
  }
  ended_.clear();
  tries_.clear();
  adopted_ = true;
  if (const std::string error = SaveAs(Wanted::Running); !error.empty()) return {false, error};
  const BackendResult result = StartMissing();
  if (result.ok || policy_.mode == RestartMode::Never) {
    Enter(records_.empty() ? BasePhase::Stopped : BasePhase::Running);
  } else {
    AfterFailedTry(result);
  }
  return result;
}

BackendResult ProcessBackend::StartMissing() {
  tryExit_.reset();
  std::string error;
  BackendResult result;
  const size_t before = records_.size();
  {
    // Held only while starting: the children have their own copies.
    const platform::posix::Descriptor log = logDirectory_->OpenForAppend(logName_, 0640, error);
    if (!log.IsOpen()) return {false, error};
    for (uint32_t index = 0; index < processes_.size() && result.ok; ++index) {
      const bool running =
          std::any_of(records_.begin(), records_.end(),
                      [index](const ProcessRecord& r) { return r.index == index; });
      if (!running) result = StartOne(index, log.Get());
    }
  }
  const bool startedNone = records_.size() == before;
  if (result.ok) {
    result = Settle({records_.begin() + static_cast<std::ptrdiff_t>(before), records_.end()});
    result.already = result.ok && startedNone;
  }
  return result;
}

BackendResult ProcessBackend::Settle(std::vector<ProcessRecord> started) {
  const Clock::time_point begun = Clock::now();
  std::erase_if(started, [this](const ProcessRecord& r) {
    return processes_[r.index].settleMs == 0 && !processes_[r.index].readyPort;
  });
  while (!started.empty()) {
    for (auto it = started.begin(); it != started.end();) {
      const ProcessSettings& settings = processes_[it->index];
      if (!IsRunning(*it)) return EndedTooSoon(*it, Children::TakeWaitStatus(it->pid));
      const Clock::time_point now = Clock::now();
      const bool settled = now >= begun + std::chrono::milliseconds(settings.settleMs);
      std::string unknown;
      const bool ready = !settings.readyPort || (PortAnswers(*settings.readyPort) &&
                                                 ListensOwn(*settings.readyPort, unknown));
      if (!ready && now >= begun + std::chrono::milliseconds(settings.readyTimeoutMs)) {
        return NeverReady(*it);
      }
      it = settled && ready ? started.erase(it) : std::next(it);
    }
    if (!started.empty()) std::this_thread::sleep_for(kSettlePoll);
  }
  return {};
}

BackendResult ProcessBackend::NeverReady(const ProcessRecord& record) {
  const ProcessSettings& settings = processes_[record.index];
  std::string reason = "process " + std::to_string(record.index + 1) + ": port " +
                       std::to_string(*settings.readyPort) + " did not answer within " +
                       std::to_string(settings.readyTimeoutMs) + " ms (ready_timeout_ms)";
  std::string unknown;
  if (PortAnswers(*settings.readyPort) && !ListensOwn(*settings.readyPort, unknown)) {
    reason += unknown.empty() ? "; it answers, but through a listener none of the base's "
                                "processes holds"
                              : "; cannot tell who listens on it: " + unknown;
  }
  // It runs but serves nobody: stopped again, so that a failed start leaves
  // nothing half started behind. What cannot be stopped stays recorded.
  std::vector<Stopping> stopping{
      {record, Clock::now() + std::chrono::milliseconds(settings.stopTimeoutMs)}};
  BackendResult refused;
  Halt(stopping, refused);
  if (stopping.front().ended && !stopping.front().refused) {
    std::erase(records_, record);
    SaveState();
    return {false, reason};
  }
  return {false, reason + "; it still runs" + (refused.ok ? "" : " (" + refused.error + ")")};
}

BackendResult ProcessBackend::EndedTooSoon(const ProcessRecord& record, std::optional<int> status) {
  tryExit_ = ExitOf(status);
  if (tryExit_) lastExit_ = tryExit_;
  std::erase(records_, record);
  SaveState();
  std::string how = "ended";
  if (status && WIFEXITED(*status)) {
    how = "exited with status " + std::to_string(WEXITSTATUS(*status));
  } else if (status && WIFSIGNALED(*status)) {
    how = "was killed by signal " + std::to_string(WTERMSIG(*status));
  }
  return {false, "process " + std::to_string(record.index + 1) + " " + how + " within " +
                     std::to_string(processes_[record.index].settleMs) +
                     " ms of its start (settle_ms)"};
}

BackendResult ProcessBackend::StartOne(uint32_t index, int logFd) {
  const SpawnOutcome outcome = SpawnProcess(processes_[index], logFd);
  if (outcome.pid < 0) {
    const std::string reason = "process " + std::to_string(index + 1) + ": " + outcome.error;
    return {false, (outcome.notPermitted ? kNotPermitted : "") + reason};
  }
  // Our own child cannot have been reaped yet, so its entry is there; it has
  // switched its user already, since it runs its program.
  const std::optional<ProcStat> stat = ReadProcStat(outcome.pid);
  if (!stat) {
    kill(-outcome.pid, SIGKILL);
    Children::Reap(outcome.pid);
    return {false, "process " + std::to_string(index + 1) + ": cannot read /proc/" +
                       std::to_string(outcome.pid) + " of the process just started"};
  }
  records_.push_back({index, outcome.pid, stat->startTime, stat->realUid});
  const std::string error = SaveState();
  if (!error.empty()) return {false, error};
  return {};
}

BackendResult ProcessBackend::Stop() {
  ForgetEnded();
  // Wanted stopped before anything is signalled: no restart may follow.
  ended_.clear();
  adopted_ = true;
  wanted_ = Wanted::Stopped;
  Enter(BasePhase::Stopped);
  BackendResult result;
  result.already = records_.empty();
  std::vector<Stopping> stopping;
  for (const ProcessRecord& record : records_) {
    const bool configured = record.index < processes_.size();
    const auto timeout =
        std::chrono::milliseconds(configured ? processes_[record.index].stopTimeoutMs : 5000);
    stopping.push_back({record, Clock::now() + timeout});
  }
  Halt(stopping, result);
  records_.clear();
  for (const Stopping& entry : stopping) {
    if (!entry.ended || entry.refused) records_.push_back(entry.record);
  }
  const std::string error = SaveState();
  if (!records_.empty() && result.ok) {
    result = {false, std::to_string(records_.size()) + " process(es) still run after SIGKILL"};
  } else if (!error.empty() && result.ok) {
    result = {false, error};
  }
  return result;
}

void ProcessBackend::Halt(std::vector<Stopping>& stopping, BackendResult& result) {
  SignalAll(stopping, result);
  WaitUntilEnded(stopping, false);
  for (Stopping& entry : stopping) {
    if (!entry.ended) {
      KillSession(entry.record);
      for (const Known& member : entry.members) {
        if (member.Runs()) kill(member.pid, SIGKILL);
      }
      entry.deadline = Clock::now() + kKillWait;
    }
  }
  WaitUntilEnded(stopping, true);
}

void ProcessBackend::SignalAll(std::vector<Stopping>& stopping, BackendResult& result) {
  for (Stopping& entry : stopping) {
    const ProcessRecord& record = entry.record;
    const int signal =
        record.index < processes_.size() ? processes_[record.index].stopSignal : SIGTERM;
    // Checked again right before the signal: it goes only to our own group.
    if (!IsRunning(record)) {
      entry.ended = true;
      continue;
    }
    if (LeaderRuns(record)) {
      for (const pid_t pid : Members(record)) {
        const std::optional<ProcStat> stat = ReadProcStat(pid);
        if (stat && stat->session == record.pid) entry.members.push_back({pid, stat->startTime});
      }
    }
    if (kill(-record.pid, signal) != 0 && errno == EPERM) {
      result = {false, kNotPermitted + "cannot signal process group " + std::to_string(record.pid)};
      entry.ended = entry.refused = true;
    }
  }
}

void ProcessBackend::WaitUntilEnded(std::vector<Stopping>& stopping, bool afterKill) {
  auto pause = kPollStart;
  for (;;) {
    bool waiting = false;
    for (Stopping& entry : stopping) {
      if (entry.ended) continue;
      entry.ended = !IsRunning(entry.record) &&
                    std::none_of(entry.members.begin(), entry.members.end(),
                                 [](const Known& member) { return member.Runs(); });
      if (!entry.ended && Clock::now() < entry.deadline) waiting = true;
    }
    if (!waiting) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, afterKill ? kPollStart * 8 : kPollMax);
  }
}

void ProcessBackend::KillSession(const ProcessRecord& record) const {
  if (!IsRunning(record)) return;
  // Taken before the kill, so that members of another user count while the
  // leader still runs.
  const std::vector<pid_t> members = Members(record);
  kill(-record.pid, SIGKILL);
  // Members that moved to another group of the session go too.
  for (const pid_t member : members) kill(member, SIGKILL);
}

}  // namespace agent

namespace agent {

void ProcessBackend::Enter(BasePhase phase) {
  if (phase == phase_) return;
  phase_ = phase;
  since_ = WallSeconds();
}

size_t ProcessBackend::TriesInWindow(Clock::time_point now) {
  const auto window = std::chrono::milliseconds(policy_.windowMs);
  while (!tries_.empty() && now - tries_.front() >= window) tries_.pop_front();
  return tries_.size();
}

Supervision ProcessBackend::Supervise(bool boot) {
  ForgetEnded();
  if (!adopted_) Adopt(boot);
  if (wanted_ == Wanted::Running) {
    for (const Ended& ended : std::exchange(ended_, {})) {
      OnEnded(ended.record, ExitOf(ended.status));
    }
    if (phase_ == BasePhase::Restarting && Clock::now() >= nextTry_) TryRestart();
  }
  ended_.clear();
  Supervision next;
  next.restarts = std::exchange(restartsSinceLook_, 0);
  for (const ProcessRecord& record : records_) next.children.push_back(record.pid);
  if (phase_ == BasePhase::Restarting) {
    next.next = nextTry_;
  } else if (!records_.empty()) {
    next.next = Clock::now() + kSupervisePoll;
  }
  return next;
}

void ProcessBackend::Adopt(bool boot) {
  adopted_ = true;
  const bool start = boot && policy_.boot != BootMode::Wanted ? policy_.boot == BootMode::Start
                                                              : wanted_ == Wanted::Running;
  ended_.clear();  // ended before this agent knew them: not restarts
  if (!start) {
    Enter(records_.empty() ? BasePhase::Stopped : BasePhase::Running);
    return;
  }
  const bool missing = records_.size() < processes_.size();
  if (wanted_ != Wanted::Running) SaveAs(Wanted::Running);
  if (!missing) return Enter(BasePhase::Running);
  LogNote("supervise: base=" + Quoted(baseName_) + " event=restore" +
          (boot ? " at=boot" : " at=reload") + " running=" + std::to_string(records_.size()) +
          " of=" + std::to_string(processes_.size()));
  // At once, as the first try of a fresh window.
  Enter(BasePhase::Restarting);
  nextTry_ = Clock::now();
  TryRestart();
}

void ProcessBackend::OnEnded(const ProcessRecord& record, const std::optional<LastExit>& exit) {
  if (exit) lastExit_ = exit;
  const bool clean = exit && !exit->signaled && exit->code == 0;
  const bool restart =
      policy_.mode == RestartMode::Always || (policy_.mode == RestartMode::OnFailure && !clean);
  std::string line = "supervise: base=" + Quoted(baseName_) +
                     " event=ended process=" + std::to_string(record.index + 1) +
                     " pid=" + std::to_string(record.pid) + " " + ExitText(exit);
  const Clock::time_point now = Clock::now();
  const size_t tries = TriesInWindow(now);
  if (!restart) {
    LogNote(line + " restart=" + ModeName(policy_.mode) + " next=none");
    // The others of the base keep running; a base with none left is done.
    if (records_.empty()) Enter(clean ? BasePhase::Stopped : BasePhase::Failed);
    return;
  }
  if (phase_ == BasePhase::Restarting) return LogNote(line + " next=pending");
  if (tries >= policy_.burst) {
    LogNote(line + " try=" + std::to_string(tries) + " next=none");
    LogNote("supervise: base=" + Quoted(baseName_) + " event=failed tries=" +
            std::to_string(tries) + " window_ms=" + std::to_string(policy_.windowMs) +
            " (restart_burst reached; svcup starts it again)");
    Enter(BasePhase::Failed);
    return;
  }
  const uint64_t delay = std::min<uint64_t>(
      static_cast<uint64_t>(policy_.delayMs) << std::min<size_t>(tries, 32), policy_.delayMaxMs);
  nextTry_ = now + std::chrono::milliseconds(delay);
  Enter(BasePhase::Restarting);
  LogNote(line + " try=" + std::to_string(tries + 1) + " next_ms=" + std::to_string(delay));
}

void ProcessBackend::TryRestart() {
  tries_.push_back(Clock::now());
  ++restartsSinceLook_;
  Enter(BasePhase::Starting);
  const BackendResult result = StartMissing();
  if (result.ok) {
    Enter(BasePhase::Running);
    LogNote("supervise: base=" + Quoted(baseName_) + " event=restarted try=" +
            std::to_string(tries_.size()) + " pids=" + std::to_string(records_.size()));
    return;
  }
  AfterFailedTry(result);
}

void ProcessBackend::AfterFailedTry(const BackendResult& result) {
  LogNote("supervise: base=" + Quoted(baseName_) + " event=try-failed try=" +
          std::to_string(tries_.size()) + " error=" + Quoted(result.error));
  // A failed try is one more end: the policy decides again.
  phase_ = BasePhase::Running;
  OnEnded(ProcessRecord{}, tryExit_);
}

}  // namespace agent
