// The process backend with real child processes: start and stop of a base of
// two processes, idempotence, what a restarted agent finds, and that a
// recorded process id now held by another process is never signalled.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_test_support.h"
#include "backends/process/proc_info.h"
#include "backends/process/process_backend.h"
#include "backends/process/state_store.h"
#include "config/config.h"

namespace {

using agent::BaseState;
using agent::ProcessSettings;
using agent_test::ReadText;
using agent_test::WaitUntil;

ProcessSettings Shell(const std::string& script, uint32_t stopTimeoutMs = 5000) {
  ProcessSettings settings;
  settings.command = {"/bin/sh", "-c", script};
  settings.environment["PATH"] = agent::kDefaultProcessPath;
  settings.stopTimeoutMs = stopTimeoutMs;
  return settings;
}

bool Alive(pid_t pid) {
  const auto stat = agent::ReadProcStat(pid);
  return stat && stat->state != 'Z';
}

// A process of the test's own, in the test's session: nothing of a base.
class Bystander {
 public:
  Bystander() {
    char sleep[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ);
  }
  ~Bystander() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class ProcessBackendTest : public agent_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    std::string error;
    stateDirectory_ = agent::TrustedDirectory::Open((scratch_ / "state").string(), 0700, error);
    logDirectory_ = agent::TrustedDirectory::Open((scratch_ / "log").string(), 0750, error);
    ASSERT_TRUE(stateDirectory_ && logDirectory_) << error;
  }

  void TearDown() override {
    // Whatever a failed test left running goes with the test.
    for (const agent::ProcessRecord& record : State().Load()) {
      const auto stat = agent::ReadProcStat(record.pid);
      if (stat && stat->startTime == record.startTime) kill(-record.pid, SIGKILL);
    }
    ScratchTest::TearDown();
  }

  std::unique_ptr<agent::ProcessBackend> Make(std::vector<ProcessSettings> processes) {
    return std::make_unique<agent::ProcessBackend>(std::move(processes), stateDirectory_,
                                                   logDirectory_, "base");
  }
  std::string StatePath() const { return (scratch_ / "state" / "base.state").string(); }
  std::string LogPath() const { return (scratch_ / "log" / "base.log").string(); }
  agent::StateFile State() const { return agent::StateFile(stateDirectory_, "base.state"); }
  bool LogHas(const std::string& text) const {
    return WaitUntil([&] { return ReadText(LogPath()).find(text) != std::string::npos; });
  }

  agent::TrustedDirectoryPtr stateDirectory_;
  agent::TrustedDirectoryPtr logDirectory_;
};

TEST_F(ProcessBackendTest, StopsTwoProcessesAndKillsTheOneIgnoringTerm) {
  auto backend = Make({Shell("echo first-up; exec sleep 60"),
                       Shell("trap 'echo term-ignored' TERM; echo second-up; "
                             "for i in $(seq 1200); do sleep 0.05; done",
                             300)});
  ASSERT_TRUE(backend->Start().ok);
  ASSERT_TRUE(LogHas("first-up") && LogHas("second-up"));
  const agent::BaseStatus running = backend->Status();
  EXPECT_EQ(running.state, BaseState::Running);
  ASSERT_EQ(running.pids.size(), 2u);
  for (const int64_t pid : running.pids) {
    // Each is the leader of a session and process group of its own.
    const auto stat = agent::ReadProcStat(static_cast<pid_t>(pid));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->session, pid);
    EXPECT_EQ(stat->group, pid);
  }

  const agent::BackendResult stopped = backend->Stop();
  EXPECT_TRUE(stopped.ok) << stopped.error;
  EXPECT_TRUE(LogHas("term-ignored"));
  EXPECT_EQ(backend->Status().state, BaseState::Stopped);
  for (const int64_t pid : running.pids) EXPECT_FALSE(Alive(static_cast<pid_t>(pid)));
  EXPECT_TRUE(State().Load().empty());
}

// A leader with a worker in its group: both end cleanly on the configured
// signal alone and ignore SIGTERM otherwise, so only the right signal, sent to
// the whole group, gets both lines into the log before the time-out kills.
TEST_F(ProcessBackendTest, StopSendsTheConfiguredSignalToTheWholeGroup) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "TERM"}, {SIGHUP, "HUP"}, {SIGUSR2, "USR2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sig = c.name;
    const std::string ignoreTerm = c.signal == SIGTERM ? "" : "trap '' TERM; ";
    ProcessSettings settings =
        Shell(ignoreTerm + "trap 'echo leader-got-" + sig + "; exit 0' " + sig +
                  "; /bin/sh -c \"trap 'echo worker-got-" + sig + "; exit 0' " + sig +
                  "; echo worker-up; for i in \\$(seq 1200); do sleep 0.05; done\" & "
                  "echo leader-up; wait",
              2000);
    settings.stopSignal = c.signal;
    auto backend = Make({settings});
    ASSERT_TRUE(backend->Start().ok);
    ASSERT_TRUE(LogHas("leader-up") && LogHas("worker-up"));
    EXPECT_TRUE(backend->Stop().ok);
    const std::string log = ReadText(LogPath());
    EXPECT_NE(log.find("leader-got-" + sig), std::string::npos) << log;
    EXPECT_NE(log.find("worker-got-" + sig), std::string::npos) << log;
    std::filesystem::remove(LogPath());
  }
}

// A start counts once the process has run its settle time: one that ends
// sooner fails the start with how it ended, and is not kept as running.
TEST_F(ProcessBackendTest, AProcessThatEndsWithinItsSettleTimeFailsTheStart) {
  const struct {
    const char* label;
    const char* script;
    uint32_t settleMs;
    const char* error;  // null: the start succeeds
  } cases[] = {
      {"dies at once", "echo port taken; exit 3", 1000, "process 1 exited with status 3 within"},
      {"killed at once", "kill -KILL $$", 1000, "process 1 was killed by signal 9"},
      {"dies after 2 s, settle 3 s", "sleep 2; exit 0", 3000, "exited with status 0"},
      {"dies after 2 s, settle 1 s", "sleep 2; exit 0", 1000, nullptr},
      {"dies at once, settle 0", "exit 3", 0, nullptr},
      {"leader leaves a worker behind", "sleep 60 & exit 0", 1000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessSettings settings = Shell(c.script, 100);
    settings.settleMs = c.settleMs;
    auto backend = Make({settings});
    const agent::BackendResult result = backend->Start();
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok) << result.error;
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
      EXPECT_TRUE(State().Load().empty());
    }
    backend->Stop();
  }
}

// The window behind a start's "ended" without how: the child was reaped
// while it still ran and became a zombie right after. Its status must not be
// lost; waiting here until /proc shows the zombie makes the window certain.
TEST_F(ProcessBackendTest, AChildThatEndedAfterTheLastReapStillTellsHowItEnded) {
  const struct {
    const char* label;
    const char* script;
    bool signalled;
    int value;
  } cases[] = {{"exit status", "exit 3", false, 3}, {"signal", "kill -KILL $$", true, SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    std::string script = std::string("read line; ") + c.script;
    char* argv[] = {shell, flag, script.data(), nullptr};
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    agent::Children::Add(pid);
    agent::Children::Reap(pid);  // still blocked on its read: nothing to reap
    close(input[1]);
    ASSERT_TRUE(WaitUntil([&] { return !Alive(pid); }));
    const std::optional<int> status = agent::Children::TakeWaitStatus(pid);
    ASSERT_TRUE(status.has_value());
    if (c.signalled) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.value);
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.value);
    }
    EXPECT_FALSE(agent::Children::TakeWaitStatus(pid).has_value());
  }
}

// A free TCP port on 127.0.0.1 (free when asked).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Connects(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// With a ready port the start returns once the program listens; one that
// never does fails the start and is stopped again.
TEST_F(ProcessBackendTest, AReadyPortIsWaitedForAndOneThatNeverAnswersFailsTheStart) {
  const uint16_t port = FreePort();
  ProcessSettings slowListener;
  slowListener.command = {"/usr/bin/python3", "-c",
                          "import socket, time\n"
                          "time.sleep(1.5)\n"
                          "s = socket.socket()\n"
                          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                          "s.bind(('127.0.0.1', " +
                              std::to_string(port) +
                              "))\n"
                              "s.listen()\n"
                              "time.sleep(60)\n"};
  slowListener.settleMs = 0;
  slowListener.readyPort = port;
  auto backend = Make({slowListener});
  const agent::BackendResult started = backend->Start();
  EXPECT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(Connects(port));
  EXPECT_TRUE(backend->Stop().ok);

  ProcessSettings deaf = Shell("exec sleep 60", 1000);
  deaf.readyPort = FreePort();
  deaf.readyTimeoutMs = 300;
  auto never = Make({deaf});
  const agent::BackendResult failed = never->Start();
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("did not answer within 300 ms"), std::string::npos) << failed.error;
  EXPECT_EQ(never->Status().state, BaseState::Stopped);
}

// A port that answers through someone else's listener (here the test's
// own) is not the base's: the start fails and says so.
TEST_F(ProcessBackendTest, AReadyPortAnsweredByAnotherProcessIsNotReady) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 128), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ProcessSettings settings = Shell("exec sleep 60", 1000);
  settings.settleMs = 0;
  settings.readyPort = ntohs(address.sin_port);
  settings.readyTimeoutMs = 500;
  auto backend = Make({settings});
  const agent::BackendResult started = backend->Start();
  close(listener);
  EXPECT_FALSE(started.ok);
  EXPECT_NE(started.error.find("a listener none of the base's processes holds"), std::string::npos)
      << started.error;
  EXPECT_EQ(backend->Status().state, BaseState::Stopped);
}

// A listener of each kind the kernel tells of: only those in LISTEN on the
// port that 127.0.0.1 reaches count, an accepted connection on it does not.
TEST(ProcNet, ListenersReachedFromLoopbackAreFound) {
  struct Case {
    const char* address;
    bool reached;
  };
  const Case cases[] = {{"127.0.0.1", true},        {"0.0.0.0", true},    {"::", true},
                        {"::ffff:127.0.0.1", true}, {"127.0.0.2", false}, {"::1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const bool v6 = std::string_view(c.address).find(':') != std::string_view::npos;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &address->sin6_addr), 1);
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &address->sin_addr), 1);
      length = sizeof *address;
    }
    const int listener = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&storage), length), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 8), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
    const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    struct stat listening {};
    fstat(listener, &listening);
    std::string error;
    const auto inodes = agent::LoopbackListeners(port, error);
    ASSERT_TRUE(inodes) << error;
    EXPECT_EQ(inodes->count(listening.st_ino), c.reached ? 1u : 0u);
    EXPECT_EQ(inodes->size(), c.reached ? 1u : 0u);
    if (c.reached) {
      // The accepted end has the listener's port but is no listener.
      ASSERT_TRUE(Connects(port));
      const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      struct stat connected {};
      fstat(accepted, &connected);
      EXPECT_EQ(agent::LoopbackListeners(port, error)->count(connected.st_ino), 0u);
      close(accepted);
    }
    close(listener);
  }
}

TEST_F(ProcessBackendTest, StartAndStopAreIdempotentAndStartFillsAPartialBase) {
  auto backend = Make({Shell("exec sleep 60"), Shell("exec sleep 61")});
  ASSERT_TRUE(backend->Start().ok);
  const std::vector<int64_t> first = backend->Status().pids;
  ASSERT_TRUE(backend->Start().ok);
  EXPECT_EQ(backend->Status().pids, first);

  kill(static_cast<pid_t>(first[1]), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return backend->Status().state == BaseState::Partial; }));
  EXPECT_EQ(backend->Status().pids, std::vector<int64_t>{first[0]});
  ASSERT_TRUE(backend->Start().ok);
  const agent::BaseStatus refilled = backend->Status();
  EXPECT_EQ(refilled.state, BaseState::Running);
  ASSERT_EQ(refilled.pids.size(), 2u);
  EXPECT_EQ(refilled.pids[0], first[0]);

  EXPECT_TRUE(backend->Stop().ok);
  EXPECT_TRUE(backend->Stop().ok);
  EXPECT_EQ(backend->Status().state, BaseState::Stopped);
}

TEST_F(ProcessBackendTest, AGroupOutlivingItsLeaderStillRunsUntilStopped) {
  auto backend = Make({Shell("sleep 60 & echo left-behind; exit 0")});
  ASSERT_TRUE(backend->Start().ok);
  ASSERT_TRUE(LogHas("left-behind"));
  const pid_t leader = State().Load().at(0).pid;
  ASSERT_TRUE(WaitUntil([&] { return !Alive(leader); }));
  EXPECT_EQ(backend->Status().state, BaseState::Running);
  const std::vector<pid_t> worker = agent::SessionMembers(leader, 0, getuid());
  ASSERT_EQ(worker.size(), 1u);
  // What runs is shown, not the leader that left.
  EXPECT_EQ(backend->Status().pids, std::vector<int64_t>{worker[0]});
  EXPECT_TRUE(backend->Stop().ok);
  EXPECT_TRUE(agent::SessionMembers(leader, 0, getuid()).empty());
  EXPECT_EQ(backend->Status().state, BaseState::Stopped);
}

// While the leader runs, nobody else can join its session: a worker that
// switched to another user and another group is the base's. Its listener
// makes the base ready, and a stop ends it, whether the leader outlives the
// stop signal or ends on it first.
TEST_F(ProcessBackendTest, AWorkerOfAnotherUserCountsWhileItsLeaderRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a worker's user";
  const std::string worker =
      "import os, socket, sys, time\n"
      "os.setpgid(0, 0)\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
      "s.listen()\n"
      "time.sleep(60)\n";
  const struct {
    const char* leader;
    const char* name;
  } cases[] = {{"trap '' TERM; wait", "leader outlives the stop signal"},
               {"exec sleep 60", "leader ends on the stop signal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = FreePort();
    ProcessSettings settings =
        Shell(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c "
                          "\"$1\" $2 & ") +
                  c.leader,
              300);
    settings.command.insert(settings.command.end(), {"sh", worker, std::to_string(port)});
    settings.settleMs = 0;
    settings.readyPort = port;
    settings.readyTimeoutMs = 5000;
    auto backend = Make({settings});
    const agent::BackendResult started = backend->Start();
    ASSERT_TRUE(started.ok) << started.error;
    const agent::ProcessRecord record = State().Load().at(0);
    const std::vector<pid_t> members =
        agent::SessionMembers(record.pid, record.startTime, std::nullopt);
    ASSERT_EQ(members.size(), 1u);
    const auto stat = agent::ReadProcStat(members[0]);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->realUid, 65534u);
    EXPECT_NE(stat->group, record.pid);

    const agent::BackendResult stopped = backend->Stop();
    EXPECT_TRUE(stopped.ok) << stopped.error;
    EXPECT_FALSE(Alive(record.pid));
    EXPECT_TRUE(WaitUntil([&] { return !Alive(members[0]); }));
    EXPECT_EQ(backend->Status().state, BaseState::Stopped);
    if (Alive(members[0])) kill(members[0], SIGKILL);  // whatever a failure left
  }
}

TEST_F(ProcessBackendTest, ARecordedIdHeldByAnotherProcessIsNeverSignalled) {
  Bystander bystander;
  ASSERT_TRUE(WaitUntil([&] { return Alive(bystander.pid()); }));
  const auto stat = agent::ReadProcStat(bystander.pid());
  ASSERT_TRUE(stat);
  // As if the base's process had ended and its id had gone to the bystander.
  ASSERT_EQ(State().Save({{0, bystander.pid(), stat->startTime - 1, {}}}), "");
  auto backend = Make({Shell("exec sleep 60", 100)});
  EXPECT_TRUE(backend->Stop().ok);
  EXPECT_TRUE(Alive(bystander.pid()));

  ASSERT_EQ(State().Save({{0, bystander.pid(), stat->startTime + 1, {}}}), "");
  EXPECT_EQ(backend->Status().state, BaseState::Stopped);
  EXPECT_TRUE(State().Load().empty());
  ASSERT_TRUE(backend->Start().ok);
  EXPECT_NE(backend->Status().pids.at(0), bystander.pid());
  EXPECT_TRUE(backend->Stop().ok);
  EXPECT_TRUE(Alive(bystander.pid()));
}

// Once a base's session has ended, its leader's id may go to anyone, who
// may make a session of it: another user's session under that id is not
// the base, whether the record names the base's user or (an older agent's
// record) does not.
TEST_F(ProcessBackendTest, AStrangersSessionUnderADeadLeadersIdIsNotTheBase) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for another user";
  auto backend = Make({Shell("exec sleep 60", 1000)});
  ASSERT_TRUE(backend->Start().ok);
  const agent::ProcessRecord real = State().Load().at(0);
  EXPECT_EQ(real.uid, std::optional<uint32_t>(getuid()));
  ASSERT_TRUE(backend->Stop().ok);
  for (const std::optional<uint32_t> uid :
       {std::optional<uint32_t>(getuid()), std::optional<uint32_t>()}) {
    agent_test::StrangersSession stranger;
    ASSERT_TRUE(stranger.Made());
    ASSERT_EQ(State().Save({{0, stranger.session(), real.startTime, uid}}), "");
    EXPECT_EQ(backend->Status().state, BaseState::Stopped) << "recorded uid " << uid.has_value();
    const agent::BackendResult started = backend->Start();
    EXPECT_TRUE(started.ok && !started.already) << started.error;
    const std::vector<int64_t> pids = backend->Status().pids;
    EXPECT_EQ(std::count(pids.begin(), pids.end(), stranger.sleeper()), 0);
    EXPECT_TRUE(backend->Stop().ok);
    EXPECT_TRUE(Alive(stranger.sleeper()));
  }
}

TEST_F(ProcessBackendTest, ANewBackendFindsWhatTheOldOneStarted) {
  std::vector<int64_t> pids;
  {
    auto before = Make({Shell("exec sleep 60"), Shell("exec sleep 61")});
    ASSERT_TRUE(before->Start().ok);
    pids = before->Status().pids;
  }
  // Nothing stops with the backend.
  for (const int64_t pid : pids) EXPECT_TRUE(Alive(static_cast<pid_t>(pid)));
  // A start or a stop as the new backend's very first command acts on them:
  // no second copy, nothing left running.
  ASSERT_TRUE(Make({Shell("exec sleep 60"), Shell("exec sleep 61")})->Start().ok);
  auto after = Make({Shell("exec sleep 60"), Shell("exec sleep 61")});
  EXPECT_EQ(after->Status().state, BaseState::Running);
  EXPECT_EQ(after->Status().pids, pids);
  EXPECT_TRUE(Make({Shell("exec sleep 60"), Shell("exec sleep 61")})->Stop().ok);
  for (const int64_t pid : pids) EXPECT_FALSE(Alive(static_cast<pid_t>(pid)));
  EXPECT_EQ(after->Status().state, BaseState::Stopped);

  // A base whose processes died meanwhile is stopped, and is not restarted.
  ASSERT_TRUE(after->Start().ok);
  const std::vector<int64_t> again = after->Status().pids;
  for (const int64_t pid : again) kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] {
    return Make({Shell("exec sleep 60"), Shell("exec sleep 61")})->Status().state ==
           BaseState::Stopped;
  }));
}

TEST_F(ProcessBackendTest, AProcessGetsItsOwnEnvironmentAndNoDescriptorOfTheAgent) {
  // Left open without O_CLOEXEC on purpose, as a careless library might.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ProcessSettings settings = Shell(
      "echo env-begin; env | sort; echo env-end; echo fds: $(ls /proc/$$/fd | tr '\\n' ' '); "
      "echo stdin: $(readlink /proc/$$/fd/0); echo cwd: $(pwd); echo done-listing");
  settings.environment["GREETING"] = "hello there";
  settings.directory = "/tmp";
  settings.settleMs = 0;  // it lists and ends
  auto backend = Make({settings});
  ASSERT_TRUE(backend->Start().ok);
  close(leaked);
  ASSERT_TRUE(LogHas("done-listing"));
  const std::string log = ReadText(LogPath());
  EXPECT_NE(log.find("GREETING=hello there\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stdin: /dev/null"), std::string::npos) << log;
  EXPECT_NE(log.find("cwd: /tmp"), std::string::npos) << log;
  // Only the three standard descriptors (ls itself may show its own).
  const size_t fds = log.find("fds: ");
  ASSERT_NE(fds, std::string::npos);
  const std::string list = log.substr(fds, log.find('\n', fds) - fds);
  EXPECT_EQ(list.find(" " + std::to_string(leaked) + " "), std::string::npos) << list;
  // The environment is the configured one: PATH, GREETING and what the shell
  // adds itself (PWD, SHLVL, _).
  EXPECT_EQ(log.find("HOME="), std::string::npos) << log;
  backend->Stop();
}

TEST_F(ProcessBackendTest, AProgramThatCannotRunFailsTheStart) {
  ProcessSettings missing;
  missing.command = {"/no/such/program"};
  ProcessSettings badDirectory = Shell("exec sleep 60");
  badDirectory.directory = "/no/such/directory";
  for (const ProcessSettings& settings : {missing, badDirectory}) {
    auto backend = Make({settings});
    const agent::BackendResult result = backend->Start();
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("/no/such/"), std::string::npos) << result.error;
    EXPECT_EQ(backend->Status().state, BaseState::Stopped);
  }
}

TEST_F(ProcessBackendTest, AProcessRunsAsTheConfiguredUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ProcessSettings settings = Shell("echo ids: $(id -u) $(id -g); exec sleep 60");
  settings.user = "nobody";
  settings.uid = 65534;
  settings.gid = 65534;
  auto backend = Make({settings});
  ASSERT_TRUE(backend->Start().ok);
  EXPECT_TRUE(LogHas("ids: 65534 65534"));
  EXPECT_TRUE(backend->Stop().ok);
}

TEST_F(ProcessBackendTest, AStopTheSystemRefusesIsNotPermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process another user cannot signal";
  // A process group of root's, recorded as the base's own.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char sleep[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep, seconds, nullptr};
  pid_t victim = -1;
  ASSERT_EQ(posix_spawn(&victim, "/bin/sleep", nullptr, &attributes, argv, environ), 0);
  posix_spawnattr_destroy(&attributes);
  ASSERT_TRUE(WaitUntil([&] { return agent::ReadProcStat(victim).has_value(); }));
  const uint64_t startTime = agent::ReadProcStat(victim)->startTime;
  const std::filesystem::path ownState = scratch_ / "nobody";
  std::filesystem::create_directory(ownState);
  ASSERT_EQ(chown(ownState.c_str(), 65534, 65534), 0);

  // The stop runs as another user, who may not signal root's processes.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string error;
    const auto directory = agent::TrustedDirectory::Open(ownState.string(), 0700, error);
    if (!directory) _exit(4);
    if (!agent::StateFile(directory, "base.state").Save({{0, victim, startTime, {}}}).empty()) {
      _exit(5);
    }
    agent::ProcessBackend backend({Shell("exec sleep 60", 100)}, directory, directory, "base");
    const agent::BackendResult result = backend.Stop();
    _exit(!result.ok && result.error.rfind("not permitted: ", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Alive(victim));
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
}

// A disk that fills during a save (here: a file size limit) leaves the record
// before it whole, so that a new agent still finds what runs.
TEST_F(ProcessBackendTest, ASaveThatCannotBeWrittenKeepsTheRecordBefore) {
  const std::vector<agent::ProcessRecord> before = {{0, 4242, 17, {}}, {1, 4343, 18, 1000}};
  ASSERT_EQ(State().Save(before), "");
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    const std::vector<agent::ProcessRecord> more(40, agent::ProcessRecord{2, 4444, 19, {}});
    _exit(State().Save(more).empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed save said so";
  EXPECT_EQ(State().Load(), before);
  EXPECT_FALSE(std::filesystem::exists(StatePath() + ".new"));
}

using StateStoreTest = ProcessBackendTest;

// A file of an older agent has no wanted line: a base with recorded
// processes was running then, and is wanted running still.
TEST_F(StateStoreTest, AFileWithoutAWantedLineStillReads) {
  const struct {
    const char* text;
    size_t records;
    agent::Wanted wanted;
  } cases[] = {
      {"# index pid start-time\n0 4242 17\n1 4343 18 1000\n", 2, agent::Wanted::Running},
      {"# index pid start-time\n", 0, agent::Wanted::Stopped},
      {"wanted stopped\n0 4242 17\n", 1, agent::Wanted::Stopped},
      {"wanted running\n", 0, agent::Wanted::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    agent_test::WriteText(StatePath(), c.text);
    ASSERT_EQ(chmod(StatePath().c_str(), 0600), 0);
    const agent::StateContents contents = State().Read();
    EXPECT_EQ(contents.records.size(), c.records);
    EXPECT_EQ(contents.wanted, c.wanted);
  }
}

TEST(StateStore, EscapedFileNamesAreSafeAndDistinct) {
  EXPECT_EQ(agent::EscapedFileName("web-1.main"), "web-1.main");
  EXPECT_EQ(agent::EscapedFileName("../etc"), "%2E.%2Fetc");
  EXPECT_EQ(agent::EscapedFileName("a b;$"), "a%20b%3B%24");
  const std::string longA(255, 'a');
  const std::string longB = longA.substr(1) + "b";
  EXPECT_LE(agent::EscapedFileName(std::string(255, '/')).size(), 200u);
  EXPECT_NE(agent::EscapedFileName(longA), agent::EscapedFileName(longB));
}

TEST(ProcStat, ParsesNamesWithParenthesesAndSpaces) {
  const std::string line =
      "42 (a) b (c) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 123456 0 0";
  const auto stat = agent::ParseProcStat(line.data(), line.size());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->session, 42);
  EXPECT_EQ(stat->startTime, 123456u);
  EXPECT_FALSE(agent::ParseProcStat("42 (x) S 1", 10));
}

TEST(ProcStat, TheRealUserComesFromItsOwnLineOnly) {
  const struct {
    std::string text;
    std::optional<uid_t> uid;
  } cases[] = {
      {"Name:\tsleep\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n", 1000},
      {"Name:\tUid: 7\nUid:\t0\t1000\t1000\t1000\n", 0},
      {"Name:\tsleep\nUid:\t1000\t0\n", std::nullopt},
      {"Name:\tsleep\nUid:\t-1\t0\t0\t0\n", std::nullopt},
      {"Name:\tsleep\nUid:\t1000\t0\t0\t0", std::nullopt},  // cut short
      {"Name:\tsleep\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::ParseRealUid(c.text.data(), c.text.size()), c.uid) << c.text;
  }
}

}  // namespace
