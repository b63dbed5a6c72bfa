// The systemd backend against python3-dbusmock's systemd template on a
// private dbus-daemon.
#include "backends/systemd/systemd_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "systemd_mock.h"

namespace systemd_test {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Two units are enough to tell the base's order from its reverse.
const std::vector<std::string> kUnits = {"a.service", "b.service"};

// Lets one test body cover both directions; the helpers below turn the value into the backend
// call, the systemd method and the state expected afterwards.
enum class Command { Start, Stop };

agent::BackendResult RunCommand(agent::Backend& backend, Command command) {
  return command == Command::Start ? backend.Start() : backend.Stop();
}

// The name under which the mock records the job call, and by which a test tells it how that
// method's jobs shall end.
std::string MethodOf(Command command) {
  return command == Command::Start ? "StartUnit" : "StopUnit";
}

// GoogleTest finds this by the argument's namespace. PrintToString goes through it, and so the
// names of the combined suites below contain Start or Stop.
void PrintTo(Command command, std::ostream* out) {
  *out << (command == Command::Start ? "Start" : "Stop");
}

std::string StateAfter(Command command) {
  return command == Command::Start ? "active" : "inactive";
}

// Start and stop touch only the units not yet where the command takes them,
// in the base's order for a start and the reverse order for a stop.
struct TransitionCase {
  // Becomes part of the test's name, so it must be unique in its suite and made of letters, digits
  // and underscores.
  const char* name;
  Command command;
  // Read by the same index as kUnits, so there must be one state for each unit.
  std::vector<std::string> statesBefore;  // of a.service and b.service
  // Every job call in order, written as method, unit and mode; empty where no unit needs a change.
  std::vector<std::string> expectedCalls;
};

// Shows the case's name in GoogleTest's output, which would otherwise print the bytes of the
// struct.
void PrintTo(const TransitionCase& c, std::ostream* out) { *out << c.name; }

class SystemdTransitionTest : public SystemdMockTest,
                              public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(SystemdTransitionTest, QueuesJobsOnlyForUnitsToChange) {
  const TransitionCase& c = GetParam();
  for (size_t i = 0; i < kUnits.size(); ++i) mock_->AddUnit(kUnits[i], c.statesBefore[i]);

  // What MakeBackend returns lives until the end of this statement, long enough for the reference
  // RunCommand takes; the result is a value of its own.
  const agent::BackendResult result = RunCommand(*MakeBackend(kUnits), c.command);

  EXPECT_TRUE(result.ok) << result.error;
  // Compares the order as well as the calls, so a stop that began with a.service would fail here.
  EXPECT_THAT(mock_->JobCalls(), ElementsAreArray(c.expectedCalls));
  for (const std::string& unit : kUnits) {
    if (c.command == Command::Start) {
      EXPECT_EQ(mock_->UnitProperty(unit, "ActiveState"), "active") << unit;
    } else {
      // A unit that had failed before a stop gets no job and stays failed, so both words count as
      // stopped.
      EXPECT_THAT(mock_->UnitProperty(unit, "ActiveState"), AnyOf("inactive", "failed")) << unit;
    }
  }
}

// StartHalf finds a.service active and b.service inactive, so only b.service gets a call. The
// states in between still need a job: activating is not yet active for a start, and reloading and
// deactivating are not yet down for a stop.
INSTANTIATE_TEST_SUITE_P(
    Units, SystemdTransitionTest,
    ::testing::Values(
        TransitionCase{"StartStopped",
                       Command::Start,
                       {"inactive", "inactive"},
                       {"StartUnit a.service replace", "StartUnit b.service replace"}},
        TransitionCase{"StartRunning", Command::Start, {"active", "active"}, {}},
        TransitionCase{
            "StartHalf", Command::Start, {"active", "inactive"}, {"StartUnit b.service replace"}},
        TransitionCase{"StartFailedAndActivating",
                       Command::Start,
                       {"failed", "activating"},
                       {"StartUnit a.service replace", "StartUnit b.service replace"}},
        TransitionCase{"StopRunning",
                       Command::Stop,
                       {"active", "active"},
                       {"StopUnit b.service replace", "StopUnit a.service replace"}},
        TransitionCase{"StopStoppedAndFailed", Command::Stop, {"inactive", "failed"}, {}},
        TransitionCase{
            "StopHalf", Command::Stop, {"inactive", "active"}, {"StopUnit b.service replace"}},
        TransitionCase{"StopReloadingAndDeactivating",
                       Command::Stop,
                       {"reloading", "deactivating"},
                       {"StopUnit b.service replace", "StopUnit a.service replace"}}),
    [](const auto& test) { return std::string(test.param.name); });

// The result is known only from the job's end, which systemd may announce
// before or well after it answers the call.
class SystemdJobEndTest : public SystemdMockTest,
                          public ::testing::WithParamInterface<std::tuple<Command, bool>> {};

// The bool chooses whether the job's end or the reply to the call comes first. A backend that
// began to listen only after the reply would miss an early end, and one that took the reply for
// the result would return too soon when the end comes late.
TEST_P(SystemdJobEndTest, WaitsForTheJobsEnd) {
  const auto [command, endsBeforeReply] = GetParam();
  mock_->AddUnit("a.service", command == Command::Start ? "inactive" : "active");
  if (endsBeforeReply) {
    mock_->JobsEndAtOnce(MethodOf(command), "done");
  } else {
    mock_->JobsEndLater(MethodOf(command), 300);
  }

  const agent::BackendResult result = RunCommand(*MakeBackend({"a.service"}), command);

  EXPECT_TRUE(result.ok) << result.error;
  // Read as soon as the command has returned, so a result given before the job's end would show up
  // as the old state.
  EXPECT_EQ(mock_->UnitProperty("a.service", "ActiveState"), StateAfter(command));
}

// Combine pairs both commands with both orders, which makes four tests.
INSTANTIATE_TEST_SUITE_P(Jobs, SystemdJobEndTest,
                         ::testing::Combine(::testing::Values(Command::Start, Command::Stop),
                                            ::testing::Bool()),
                         [](const auto& test) {
                           // Gives names such as Start_EndsLater.
                           return ::testing::PrintToString(std::get<0>(test.param)) +
                                  (std::get<1>(test.param) ? "_EndsBeforeReply" : "_EndsLater");
                         });

// Every result but "done" fails the command, names the unit and the result,
// and leaves the units after it alone.
class SystemdJobResultTest
    : public SystemdMockTest,
      public ::testing::WithParamInterface<std::tuple<Command, const char*>> {};

// Both units need a change here, so a command that went on after the first failure would leave a
// second job call behind.
TEST_P(SystemdJobResultTest, FailsWithTheResultAndGoesNoFurther) {
  const auto [command, word] = GetParam();
  const std::string before = command == Command::Start ? "inactive" : "active";
  for (const std::string& unit : kUnits) mock_->AddUnit(unit, before);
  mock_->JobsEndAtOnce(MethodOf(command), word);
  // The unit handled first: a stop runs through the list backwards and so begins with b.service.
  const std::string first = command == Command::Start ? "a.service" : "b.service";

  const agent::BackendResult result = RunCommand(*MakeBackend(kUnits), command);

  EXPECT_FALSE(result.ok);
  // A job that ends badly is an ordinary failure and must not be classed as a refusal of
  // permission.
  EXPECT_FALSE(agent::IsNotPermitted(result));
  EXPECT_THAT(result.error, HasSubstr(first));
  EXPECT_THAT(result.error, HasSubstr(word));
  // Demands exactly this one call, which also shows that the other unit was left alone.
  EXPECT_THAT(mock_->JobCalls(), ElementsAre(MethodOf(command) + " " + first + " replace"));
}

// Two commands with five results make ten tests.
INSTANTIATE_TEST_SUITE_P(Results, SystemdJobResultTest,
                         ::testing::Combine(::testing::Values(Command::Start, Command::Stop),
                                            ::testing::Values("failed", "timeout", "canceled",
                                                              "dependency", "skipped")),
                         [](const auto& test) {
                           // The result word goes into the test's name, as in Stop_timeout, so a
                           // word with a hyphen would need converting first.
                           return ::testing::PrintToString(std::get<0>(test.param)) + "_" +
                                  std::get<1>(test.param);
                         });

// The job is queued but its end is never announced, so the backend has to give up by itself. The
// second argument of MakeBackend is its time-out in milliseconds, which the message repeats.
TEST_F(SystemdMockTest, JobWithoutResultFailsAfterTheJobTimeOut) {
  mock_->AddUnit("a.service", "inactive");
  mock_->JobsNeverEnd("StartUnit");

  const agent::BackendResult result = MakeBackend({"a.service"}, 300)->Start();

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "start of a.service: no job result within 300 ms");
}

// Holds up LoadUnit, which comes before the unit's job, so the time-out has to cover plain calls
// too. The message therefore speaks of the unit and not of its start.
TEST_F(SystemdMockTest, UnansweredCallFailsAfterTheJobTimeOut) {
  mock_->AddUnit("a.service", "inactive");
  mock_->CallsStall("LoadUnit", 1500);

  const agent::BackendResult result = MakeBackend({"a.service"}, 300)->Start();

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "unit a.service: Connection timed out");
}

// A unit that systemd cannot act on fails the command before any job is
// queued for the others.
struct LoadCase {
  const char* name;
  Command command;
  const char* loadState;  // nullptr: a unit systemd does not know at all
  bool ok;
  // Compared as a whole, and empty for a command that succeeds.
  const char* error;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class SystemdLoadStateTest : public SystemdMockTest,
                             public ::testing::WithParamInterface<LoadCase> {};

// In a start a.service comes first and could be acted on, so an empty list of job calls shows that
// all units are checked before the first job is queued.
TEST_P(SystemdLoadStateTest, RefusesUnitsThatCannotBeActedOn) {
  const LoadCase& c = GetParam();
  const std::string before = c.command == Command::Start ? "inactive" : "active";
  mock_->AddUnit("a.service", before);
  // Without a load state b.service is never added, though the backend is still given both names;
  // the mock then has no such unit.
  if (c.loadState != nullptr) {
    mock_->AddUnit("b.service", before);
    mock_->SetUnitProperty("b.service", "LoadState", c.loadState);
  }

  const agent::BackendResult result = RunCommand(*MakeBackend(kUnits), c.command);

  EXPECT_EQ(result.ok, c.ok) << result.error;
  EXPECT_EQ(result.error, c.error);
  // A command that succeeds may queue jobs, so the list has to be empty for the refusals only.
  if (!c.ok) {
    EXPECT_THAT(mock_->JobCalls(), IsEmpty());
  }
}

// The load state matters by direction: a masked unit cannot be started, but one that still runs
// can be stopped. An unknown unit is refused both ways.
INSTANTIATE_TEST_SUITE_P(
    Units, SystemdLoadStateTest,
    ::testing::Values(
        LoadCase{"StartUnknown", Command::Start, nullptr, false, "unit b.service: not found"},
        LoadCase{"StopUnknown", Command::Stop, nullptr, false, "unit b.service: not found"},
        LoadCase{"StartMasked", Command::Start, "masked", false,
                 "unit b.service: cannot be started, load state masked"},
        LoadCase{"StartBadSetting", Command::Start, "bad-setting", false,
                 "unit b.service: cannot be started, load state bad-setting"},
        LoadCase{"StopMasked", Command::Stop, "masked", true, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// Refusals by the bus or by systemd's authorisation are told apart from
// other errors; every error stays on one line.
struct BusErrorCase {
  const char* name;
  const char* method;  // replaced with one that fails
  const char* errorName;
  const char* message;
  // The whole text: the prefix if it is a refusal, the step that failed, then the message from the
  // bus with its line break turned into a blank.
  const char* expected;
};

void PrintTo(const BusErrorCase& c, std::ostream* out) { *out << c.name; }

class SystemdBusErrorTest : public SystemdMockTest,
                            public ::testing::WithParamInterface<BusErrorCase> {};

TEST_P(SystemdBusErrorTest, ReportsTheBusErrorOnOneLine) {
  const BusErrorCase& c = GetParam();
  // For an inactive unit Start calls LoadUnit and then StartUnit, so a case can make either of
  // them fail.
  mock_->AddUnit("a.service", "inactive");
  mock_->CallsFail(c.method, c.errorName, c.message);

  const agent::BackendResult result = MakeBackend({"a.service"})->Start();

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, c.expected);
  // The expected answer is taken from the expected text, so the prefix and IsNotPermitted have to
  // agree for refusals and for other errors alike.
  EXPECT_EQ(agent::IsNotPermitted(result),
            std::string(c.expected).starts_with(agent::kNotPermittedPrefix));
}

// Two different error names count as refusals, and one of them does so on LoadUnit as well as on
// StartUnit. OtherError's message has two lines, which must come out as "is masked. Second line".
INSTANTIATE_TEST_SUITE_P(
    Errors, SystemdBusErrorTest,
    ::testing::Values(
        BusErrorCase{"AccessDenied", "StartUnit", "org.freedesktop.DBus.Error.AccessDenied",
                     "Access denied", "not permitted: start of a.service: Access denied"},
        BusErrorCase{"InteractiveAuthorization", "StartUnit",
                     "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                     "Interactive authentication required.",
                     "not permitted: start of a.service: Interactive authentication required."},
        BusErrorCase{"DeniedOnLoad", "LoadUnit", "org.freedesktop.DBus.Error.AccessDenied",
                     "SELinux policy denies access.",
                     "not permitted: unit a.service: SELinux policy denies access."},
        BusErrorCase{"OtherError", "StartUnit", "org.freedesktop.systemd1.UnitMasked",
                     "Unit a.service is masked.\nSecond line",
                     "start of a.service: Unit a.service is masked. Second line"}),
    [](const auto& test) { return std::string(test.param.name); });

// Running when every unit is up, Stopped when none is, Partial otherwise;
// the main process of each service that has one.
struct StatusCase {
  const char* name;
  // Entry i belongs to the unit named "u" + i, and mainPids is read by the same index, so both
  // lists must be equally long.
  std::vector<std::string> states;
  // 0 stands for a unit without a main process and does not appear in expectedPids.
  std::vector<uint32_t> mainPids;
  agent::BaseState expectedState;
  std::vector<int64_t> expectedPids;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class SystemdStatusTest : public SystemdMockTest,
                          public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SystemdStatusTest, SumsUpTheUnits) {
  const StatusCase& c = GetParam();
  std::vector<std::string> units;
  for (size_t i = 0; i < c.states.size(); ++i) {
    units.push_back("u" + std::to_string(i) + ".service");
    mock_->AddUnit(units.back(), c.states[i], c.mainPids[i]);
  }

  const agent::BaseStatus status = MakeBackend(units)->Status();

  EXPECT_EQ(status.state, c.expectedState);
  EXPECT_EQ(status.pids, c.expectedPids);
}

// A reloading unit counts as up, an activating one does not: StillStarting is Partial with its
// single unit, yet its process 41 is reported. A base without units is Stopped.
INSTANTIATE_TEST_SUITE_P(
    Units, SystemdStatusTest,
    ::testing::Values(
        StatusCase{
            "AllActive", {"active", "reloading"}, {41, 42}, agent::BaseState::Running, {41, 42}},
        StatusCase{"NoneActive", {"inactive", "failed"}, {0, 0}, agent::BaseState::Stopped, {}},
        StatusCase{"OneOfTwo", {"active", "inactive"}, {41, 0}, agent::BaseState::Partial, {41}},
        StatusCase{"StillStarting", {"activating"}, {41}, agent::BaseState::Partial, {41}},
        StatusCase{"NoUnits", {}, {}, agent::BaseState::Stopped, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SystemdMockTest, StatusTakesUnitsWithoutMainProcessAndUnknownUnits) {
  mock_->AddUnit("web.target", "active", 0, false);
  mock_->AddUnit("a.service", "active", 41);

  // web.target has no main process and counts as up by its active state alone, so the base is
  // Running.
  EXPECT_EQ(MakeBackend({"web.target", "a.service"})->Status().state, agent::BaseState::Running);
  // nosuch.service was never added to the mock. It counts as not up instead of making the status
  // fail, so the base is Partial and process 41 is still listed.
  const agent::BaseStatus withUnknown = MakeBackend({"a.service", "nosuch.service"})->Status();
  EXPECT_EQ(withUnknown.state, agent::BaseState::Partial);
  EXPECT_EQ(withUnknown.pids, std::vector<int64_t>{41});
}

// A failed unit makes the base failed with systemd's word for the end; the
// first failed unit of the list tells, a unit that is no service has none.
TEST_F(SystemdMockTest, StatusReportsAFailedUnitWithItsResult) {
  mock_->AddUnit("ok.service", "active", 41);
  mock_->AddUnit("db.service", "active", 42);
  mock_->AddUnit("web.service", "active", 43);
  // The time is in microseconds and is cut to whole seconds: 1700000000123456 has to come back as
  // 1700000000. The 9 comes back as the exit's code.
  mock_->FailService("db.service", "signal", 2, 9, 1700000000123456);
  // Ends almost five seconds after db.service but stands behind it in the list, so the check below
  // shows that the latest end is not the one reported.
  mock_->FailService("web.service", "exit-code", 1, 3, 1700000005000000);

  const agent::BaseStatus failed =
      MakeBackend({"ok.service", "db.service", "web.service"})->Status();
  // State and phase are separate: ok.service still runs, which makes the state Partial, while the
  // failed units set the phase.
  EXPECT_EQ(failed.state, agent::BaseState::Partial);
  EXPECT_EQ(failed.phase, agent::BasePhase::Failed);
  ASSERT_TRUE(failed.lastExit.has_value());
  EXPECT_EQ(failed.lastExit->result, "signal");
  EXPECT_TRUE(failed.lastExit->signaled);
  EXPECT_EQ(failed.lastExit->code, 9);
  EXPECT_EQ(failed.lastExit->when, 1700000000);

  // With web.service alone no unit is up, so the state is Stopped. Its end was an exit with code
  // 3, not a signal.
  const agent::BaseStatus exited = MakeBackend({"web.service"})->Status();
  EXPECT_EQ(exited.state, agent::BaseState::Stopped);
  ASSERT_TRUE(exited.lastExit.has_value());
  EXPECT_EQ(exited.lastExit->result, "exit-code");
  EXPECT_FALSE(exited.lastExit->signaled);
  EXPECT_EQ(exited.lastExit->code, 3);

  // A target runs no process of its own, so its failure sets the phase but leaves lastExit empty.
  mock_->AddUnit("web.target", "failed", 0, false);
  const agent::BaseStatus target = MakeBackend({"web.target"})->Status();
  EXPECT_EQ(target.phase, agent::BasePhase::Failed);
  EXPECT_FALSE(target.lastExit.has_value());

  // Without a failed unit the phase stays Unknown, even for a base that is up.
  const agent::BaseStatus running = MakeBackend({"ok.service"})->Status();
  EXPECT_EQ(running.phase, agent::BasePhase::Unknown);
  EXPECT_FALSE(running.lastExit.has_value());
}

// Without a bus or without systemd on it, commands fail with the reason and
// a status reads as stopped.
TEST_F(SystemdMockTest, NoBusOrNoSystemdFailsCleanly) {
  // Stops the mock but not the bus, so the first case below still connects and then finds no
  // systemd to answer.
  mock_->Stop();
  // Nothing creates this socket in the test's directory, so connecting fails with "No such file or
  // directory".
  const std::string noSocket = "unix:path=" + (directory_ / "none").string();
  // The start of the error tells the two kinds of failure apart: with a bus but no systemd it
  // names the unit, without a connection it names the bus. Only that start is compared.
  struct {
    std::string address;
    std::string error;
  } cases[] = {
      {bus_->Address(), "unit a.service: "},
      {noSocket, "cannot connect to the bus: No such file or directory"},
      {"no-such-transport:x=1", "cannot connect to the bus: "},
  };
  for (const auto& c : cases) {
    // Built here without MakeBackend, because each case brings its own bus address.
    agent::SystemdBaseSettings settings{{"a.service"}, 1000, c.address};
    auto backend = agent::MakeSystemdBackend(settings);
    // Both commands run while the list is built, Start before Stop, and only then does the loop
    // look at the results.
    for (const agent::BackendResult& result : {backend->Start(), backend->Stop()}) {
      EXPECT_FALSE(result.ok) << c.address;
      EXPECT_THAT(result.error, StartsWith(c.error)) << c.address;
      EXPECT_EQ(result.error.find('\n'), std::string::npos);
    }
    EXPECT_EQ(backend->Status().state, agent::BaseState::Stopped) << c.address;
  }
}

}  // namespace
}  // namespace systemd_test
