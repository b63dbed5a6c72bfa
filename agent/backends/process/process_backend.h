// Backend "process": a base is a list of programs the agent runs itself, each
// in a session and process group of its own. What runs is kept in the base's
// state file, so that an agent started again manages the same processes.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/process/state_store.h"
#include "config/config.h"

namespace agent {

class ProcessBackend : public Backend {
 public:
  // Starts and stops nothing; every command reads the state file first.
  // The base keeps <state>/<fileName>.state and logs to <log>/<fileName>.log.
  // `policy` says what happens when a process ends on its own; `baseName`
  // names the base in the agent's lines.
  ProcessBackend(std::vector<ProcessSettings> processes, const TrustedDirectoryPtr& state,
                 TrustedDirectoryPtr log, const std::string& fileName,
                 const RestartPolicy& policy = {}, std::string baseName = {});

  // Start makes the base wanted running and clears a failed state; Stop
  // makes it wanted stopped and cancels a pending restart.
  BackendResult Start() override;
  BackendResult Stop() override;
  BaseStatus Status() override;
  Supervision Supervise(bool boot) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Stopping;
  // A recorded process found ended, with its wait status when it was ours.
  struct Ended {
    ProcessRecord record;
    std::optional<int> status;
  };

  // The base's whole start, after the state file was read.
  BackendResult StartMissing();
  // The first look of this backend: what boot (or a reload) asks for.
  void Adopt(bool boot);
  // One end noted: the last exit, the audit line, and what follows by the
  // policy (a restart later, stopped, or failed).
  void OnEnded(const ProcessRecord& record, const std::optional<LastExit>& exit);
  // The restart whose time has come; a failed try counts as an end.
  void TryRestart();
  void AfterFailedTry(const BackendResult& result);
  // Tries within the window, after dropping the older ones.
  size_t TriesInWindow(Clock::time_point now);
  void Enter(BasePhase phase);
  // Writes the state file with this wanted state.
  std::string SaveAs(Wanted wanted);

  // What runs of the recorded process: the process itself while it runs
  // (known by its id and start time), else the members of its session that
  // started after it and run as its user (one that switched to another
  // user counts only while the recorded process runs). A session id alone proves
  // nothing: once the session has ended, anyone may get its id and make a
  // session of it.
  std::vector<pid_t> Running(const ProcessRecord& record) const;
  bool IsRunning(const ProcessRecord& record) const { return !Running(record).empty(); }
  // The live members of the record's session: any user's while the
  // recorded process runs (nobody can join a session that exists), else
  // only those of UserOf.
  std::vector<pid_t> Members(const ProcessRecord& record) const;
  // The user a record's session members must run as: the recorded one, or
  // for an older record the one its entry is configured to run as now.
  uid_t UserOf(const ProcessRecord& record) const;
  // Whether a listener on `port` reachable from 127.0.0.1 belongs to one of
  // the base's processes; `error` tells when that cannot be told.
  bool ListensOwn(uint16_t port, std::string& error) const;
  // Reads the state file and drops what no longer runs, writing the file
  // when that changed.
  void ForgetEnded();
  std::string SaveState();
  BackendResult StartOne(uint32_t index, int logFd);
  // Waits until each process just started has run its settle time; the
  // first that ends sooner fails the start and leaves the state file.
  BackendResult Settle(std::vector<ProcessRecord> started);
  BackendResult EndedTooSoon(const ProcessRecord& record, std::optional<int> status);
  BackendResult NeverReady(const ProcessRecord& record);
  // The stop signal to each, SIGKILL to what outlives its time-out, and the
  // wait until all are gone (or the kill's wait is over).
  void Halt(std::vector<Stopping>& stopping, BackendResult& result);
  void SignalAll(std::vector<Stopping>& stopping, BackendResult& result);
  void WaitUntilEnded(std::vector<Stopping>& stopping, bool afterKill);
  void KillSession(const ProcessRecord& record) const;

  std::vector<ProcessSettings> processes_;
  StateFile state_;
  TrustedDirectoryPtr logDirectory_;
  std::string logName_;
  std::vector<ProcessRecord> records_;

  RestartPolicy policy_;
  std::string baseName_;
  Wanted wanted_ = Wanted::Stopped;
  bool adopted_ = false;
  BasePhase phase_ = BasePhase::Stopped;
  int64_t since_ = 0;
  std::deque<Clock::time_point> tries_;
  uint32_t restartsSinceLook_ = 0;  // told by the next Supervise
  Clock::time_point nextTry_{};
  std::optional<LastExit> lastExit_;
  std::optional<LastExit> tryExit_;  // how the last start's process ended, if it did
  // Ends found by any command's look at the state, for the next Supervise.
  std::vector<Ended> ended_;
};

}  // namespace agent
