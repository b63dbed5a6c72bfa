// fork and exec. Everything the child needs is prepared before the fork: in a
// process with threads the child may only make async-signal-safe calls.
#include "backends/process/process_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "backends/process/proc_info.h"
#include "platform/descriptor.h"

namespace agent {
namespace {

// The child's steps, in the order RunChild takes them. The value of the step that failed crosses
// the report pipe, and the parent turns it into words, so the child builds no strings.
enum class Stage : int { Session, Redirect, Directory, Groups, Group, User, Descriptors, Execute };

const char* StageText(Stage stage) {
  switch (stage) {
    case Stage::Session:
      return "cannot start a session";
    case Stage::Redirect:
      return "cannot redirect standard input and output";
    case Stage::Directory:
      return "cannot enter the directory";
    case Stage::Groups:
      return "cannot set the supplementary groups";
    case Stage::Group:
      return "cannot switch the group";
    case Stage::User:
      return "cannot switch the user";
    case Stage::Descriptors:
      return "cannot close the agent's descriptors";
    default:
      return "cannot execute";
  }
}

// Sent through the pipe as raw bytes. Both ends are the same program, so the layout agrees, and a
// struct this small is written to a pipe in one piece.
struct ChildFailure {
  Stage stage;
  int error;
};

// The child's whole input, prepared by the parent.
struct ChildPlan {
  // The pointers are borrowed from the settings and from SpawnProcess's local strings. Those must
  // stay unchanged until the fork, after which the child has its own copy of the memory.
  const char* program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* directory;
  bool switchGroup = false;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool switchUser = false;
  uid_t uid = 0;
  int stdinFd = -1;
  int logFd = -1;
  int reportFd = -1;
};

// Reads errno before any other call can change it. It leaves by _exit, because exit would run the
// agent's exit handlers and flush its copied stdio buffers a second time.
[[noreturn]] void Fail(const ChildPlan& plan, Stage stage) {
  const ChildFailure failure{stage, errno};
  [[maybe_unused]] const ssize_t ignored = write(plan.reportFd, &failure, sizeof failure);
  _exit(127);
}

// An exec resets caught signals but keeps ignored ones and the blocked mask, so without this the
// program would inherit both from the agent. sigaction refuses SIGKILL and SIGSTOP, and those
// errors are ignored.
void ResetSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  ResetSignals();
  // Makes the child's pid its session id and process group id too, which is what lets a
  // ProcessRecord find the whole session by one number.
  if (setsid() < 0) Fail(plan, Stage::Session);
  if (dup2(plan.stdinFd, 0) < 0 || dup2(plan.logFd, 1) < 0 || dup2(plan.logFd, 2) < 0) {
    Fail(plan, Stage::Redirect);
  }
  if (chdir(plan.directory) != 0) Fail(plan, Stage::Directory);
  // Groups come before the user: after setuid to an ordinary user the process may no longer change
  // them.
  if (plan.switchGroup) {
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0) Fail(plan, Stage::Groups);
    if (setgid(plan.gid) != 0) Fail(plan, Stage::Group);
  }
  if (plan.switchUser && setuid(plan.uid) != 0) Fail(plan, Stage::User);
  // Whatever the agent's libraries left open without O_CLOEXEC goes at exec.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) Fail(plan, Stage::Descriptors);
  // Returns only on failure. The descriptors from 3 up were marked rather than closed, so the
  // report pipe still works here, and a successful exec closes it.
  execve(plan.program, plan.argv.data(), plan.envp.data());
  Fail(plan, Stage::Execute);
}

// Needs settings.gid. It runs before the fork, as getgrouplist may allocate and read the user
// database. A user in 40 groups fails the first try with 32 slots, count becomes 40 and the second
// try fits; if count did not grow, the room doubles to 64. After four tries the configured group
// alone is used.
std::vector<gid_t> SupplementaryGroups(const ProcessSettings& settings) {
  if (!settings.user) return {static_cast<gid_t>(*settings.gid)};
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int previous = count;
    if (getgrouplist(settings.user->c_str(), *settings.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    groups.resize(static_cast<size_t>(count > previous ? count : previous * 2));
    count = static_cast<int>(groups.size());
  }
  return {static_cast<gid_t>(*settings.gid)};
}

using platform::posix::Descriptor;

SpawnOutcome Failed(const std::string& what, int error) {
  SpawnOutcome outcome;
  outcome.notPermitted = error == EPERM;
  outcome.error = what + ": " + std::strerror(error);
  return outcome;
}

}  // namespace

// Blocks until the child has executed the program or reported why not. settings.command must hold
// at least the program.
SpawnOutcome SpawnProcess(const ProcessSettings& settings, int logFd) {
  std::vector<std::string> environment;
  for (const auto& [name, value] : settings.environment) environment.push_back(name + "=" + value);
  std::vector<std::string> arguments = settings.command;

  ChildPlan plan;
  plan.program = settings.command[0].c_str();
  for (std::string& argument : arguments) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  for (std::string& variable : environment) plan.envp.push_back(variable.data());
  plan.envp.push_back(nullptr);
  plan.directory = settings.directory.c_str();
  if (settings.gid) {
    plan.switchGroup = true;
    plan.gid = static_cast<gid_t>(*settings.gid);
    plan.groups = SupplementaryGroups(settings);
  }
  if (settings.uid) {
    plan.switchUser = true;
    plan.uid = static_cast<uid_t>(*settings.uid);
  }

  Descriptor devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.Get() < 0) return Failed("cannot open /dev/null", errno);
  int report[2];
  // Close-on-exec is what makes the pipe tell success: the exec closes the child's write end, and
  // the parent reads end of file.
  if (pipe2(report, O_CLOEXEC) != 0) return Failed("cannot create a pipe", errno);
  Descriptor reportRead(report[0]);
  Descriptor reportWrite(report[1]);
  plan.stdinFd = devNull.Get();
  plan.logFd = logFd;
  plan.reportFd = reportWrite.Get();

  const pid_t pid = fork();
  if (pid < 0) return Failed("cannot fork", errno);
  if (pid == 0) RunChild(plan);
  Children::Add(pid);
  // While the parent held its own write end open, the read below would never see end of file.
  reportWrite.Close();

  ChildFailure failure{};
  ssize_t length = 0;
  do {
    length = read(reportRead.Get(), &failure, sizeof failure);
  } while (length < 0 && errno == EINTR);
  if (length == 0) {
    SpawnOutcome outcome;
    outcome.pid = pid;
    return outcome;
  }
  // The child reported a failure and ends at once.
  Children::Reap(pid);
  waitpid(pid, nullptr, 0);
  // A read error or a short report carries no usable stage, so it becomes a plain EIO.
  if (length != static_cast<ssize_t>(sizeof failure)) return Failed("the child failed", EIO);
  std::string what = StageText(failure.stage);
  if (failure.stage == Stage::Execute) what += " " + settings.command[0];
  if (failure.stage == Stage::Directory) what += " " + settings.directory;
  return Failed(what, failure.error);
}

}  // namespace agent
