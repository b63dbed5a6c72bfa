/*
 * Runs a message broker and a python-dbusmock process for a test and steers the mock over an
 * sd-bus connection. The broker prints its address into a pipe; that address then goes to the
 * mock's environment, to the control connection and to the backends under test. Job behaviour is
 * set by sending Python snippets that become the bodies of manager methods, and the calls made are
 * read back from the mock's log file. Setup must go directory, broker, mock, since each needs the
 * one before, and teardown runs the other way.
 */
#include "systemd_mock.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "backends/systemd/systemd_backend.h"

namespace systemd_test {
namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
// Applies separately to the broker's address and to the mock's first answer, so a setup can use it
// up twice.
constexpr auto kStartLimit = std::chrono::seconds(30);

// Like systemd, LoadUnit hands out a unit it does not know with load state
// "not-found".
constexpr const char* kLoadUnitCode = R"(name = args[0]
if name not in self.units:
    self.AddMockUnit(name)
    objects[self.units[name]].UpdateProperties('org.freedesktop.systemd1.Unit', {'LoadState': 'not-found'})
ret = self.units[name]
)";

// Job ids are counted as the template counts them.
constexpr const char* kNewJobCode = R"(name = args[0]
job_id = self.next_job_id
self.next_job_id += 1
job = '/org/freedesktop/systemd1/Job/%d' % job_id
unit = objects[self.units[name]]
)";

// The policy lets any client own any name, which the mock needs to claim systemd's well-known name
// on this bus.
std::string BusConfiguration(const std::filesystem::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// A Python string literal of `text`.
std::string PythonString(const std::string& text) {
  std::string literal = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') literal += '\\';
    // A single-quoted Python literal cannot span lines, so a newline becomes a backslash and an n.
    // A quote gets a backslash in front: it's turns into 'it\'s'.
    if (c == '\n') {
      literal += "\\n";
      continue;
    }
    literal += c;
  }
  return literal + "'";
}

// The state a unit reaches when a job of `method` is done.
std::string StateAfter(const std::string& method) {
  // Every method other than StartUnit counts as a stop.
  return method == "StartUnit" ? "active" : "inactive";
}

// Reads one line from `fd`, waiting at most `limit`.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  // Gives an empty string on timeout, end of file or error, even if part of a line has arrived.
  // Bytes read after the newline are dropped, so this suits a descriptor from which one line is
  // wanted.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    // Worked out anew on each pass, so output that trickles in cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // The check on the remaining time must come before poll, which takes a negative timeout as
    // "wait for ever".
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// Takes sd-bus results, where a negative value is a failure. Name and message can be null even
// then, hence the fallbacks. The failure is not fatal, so callers go on to release what they hold;
// they must free the error only after this call.
void ExpectCallWorked(int r, const sd_bus_error& error, const std::string& what) {
  EXPECT_GE(r, 0) << what << ": " << (error.message != nullptr ? error.message : "") << " ("
                  << (error.name != nullptr ? error.name : "") << ")";
}

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& directory) {
  const auto config = directory / "bus.conf";
  // The temporary stream is closed at the end of this statement, so the configuration is fully
  // written before the daemon starts and reads it.
  std::ofstream(config) << BusConfiguration(directory / "bus");
  int pipeFds[2];
  // The address stays empty on this path, which SetUp reports as a broker that did not come up.
  // Close-on-exec keeps the pipe ends from leaking into other programs the test starts.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{DBUS_DAEMON_PATH, "--config-file=" + config.string(), "--nofork",
                               "--print-address"},
      std::vector<std::string>{}, pipeFds[1], -1);
  // With our copy of the write end closed, a daemon that dies early shows up as end of file in
  // ReadLine instead of a wait for the whole limit.
  close(pipeFds[1]);
  addressPipe_ = pipeFds[0];
  if (daemon_->Started()) address_ = ReadLine(addressPipe_, kStartLimit);
}

PrivateBus::~PrivateBus() {
  daemon_.reset();
  if (addressPipe_ >= 0) close(addressPipe_);
}

SystemdMock::SystemdMock(const std::string& busAddress, const std::filesystem::path& directory)
    : log_(directory / "mock.log") {
  // The template puts systemd on the system bus; both point at ours.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{DBUSMOCK_PYTHON, "-m", "dbusmock", "--template", "systemd", "-l",
                               log_.string()},
      std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress,
                               "DBUS_SESSION_BUS_ADDRESS=" + busAddress},
      -1, -1);
  // Each step runs only if the ones before it succeeded, so r keeps the first error. On failure
  // control_ stays null and ready_ false, which makes SetUp stop.
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress.c_str());
  // Makes the connection say Hello and get a unique name, as a broker demands, rather than talk to
  // a direct peer.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  // In microseconds, so 10 seconds for each control call.
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, 10'000'000);
  if (r < 0) {
    ADD_FAILURE() << "cannot connect to the private bus: " << r;
    sd_bus_unref(bus);
    return;
  }
  control_ = bus;
  WaitUntilServing();
  // The calls below would only add more failures to the one already reported.
  if (!ready_) return;
  AddManagerMethod("LoadUnit", "s", "o", kLoadUnitCode);
  AddManagerMethod("Subscribe", "", "", "");
}

SystemdMock::~SystemdMock() {
  // Also reached with a null connection after a failed constructor, which sd-bus accepts.
  sd_bus_close_unref(control_);
  process_.reset();
}

// Asks for the manager's Version until an answer comes. Errors are expected while the mock is
// starting and are dropped; only giving up is reported. The loop also ends when the process exits,
// so a missing Python module fails quickly instead of using up the limit.
void SystemdMock::WaitUntilServing() {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline && process_->Running()) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* version = nullptr;
    const int r = sd_bus_get_property_string(control_, kService, kManagerPath, kManagerInterface,
                                             "Version", &error, &version);
    sd_bus_error_free(&error);
    free(version);
    if (r >= 0) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the systemd mock did not come up (is python3-dbusmock installed for "
                << DBUSMOCK_PYTHON << "?)";
}

// Installs `code` as the body of a manager method, replacing an earlier body of that name, so a
// test can change behaviour midway. The snippet finds its arguments in `args` and leaves its reply
// in `ret`.
void SystemdMock::AddManagerMethod(const std::string& name, const std::string& inSignature,
                                   const std::string& outSignature, const std::string& code) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(control_, kService, kManagerPath, kMockInterface, "AddMethod",
                                   &error, nullptr, "sssss", kManagerInterface, name.c_str(),
                                   inSignature.c_str(), outSignature.c_str(), code.c_str());
  ExpectCallWorked(r, error, "AddMethod " + name);
  sd_bus_error_free(&error);
}

std::string SystemdMock::UnitPath(const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(control_, kService, kManagerPath, kManagerInterface, "GetUnit", &error,
                             &reply, "s", name.c_str());
  ExpectCallWorked(r, error, "GetUnit " + name);
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  // The path points into the reply, so it is copied before the reply is released. "/" stands in on
  // failure: it is a valid object path, so the caller's next call can still be sent.
  std::string result = r >= 0 && path != nullptr ? path : "/";
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return result;
}

void SystemdMock::AddUnit(const std::string& name, const std::string& activeState, uint32_t mainPid,
                          bool isService) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(control_, kService, kManagerPath, kMockInterface, "AddMockUnit",
                             &error, nullptr, "s", name.c_str());
  ExpectCallWorked(r, error, "AddMockUnit " + name);
  sd_bus_error_free(&error);
  // Needs the unit to exist already, because SetUnitProperty looks up its object path by name.
  SetUnitProperty(name, "ActiveState", activeState);
  if (!isService) return;
  const std::string path = UnitPath(name);
  // `error` can be used again here because freeing it also resets it.
  r = sd_bus_call_method(control_, kService, path.c_str(), kMockInterface, "AddProperty", &error,
                         nullptr, "ssv", kServiceInterface, "MainPID", "u", mainPid);
  ExpectCallWorked(r, error, "AddProperty MainPID");
  sd_bus_error_free(&error);
}

void SystemdMock::SetUnitProperty(const std::string& name, const std::string& property,
                                  const std::string& value) {
  const std::string path = UnitPath(name);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The arguments after the signature spell out a dictionary: the entry count 1, then the key, the
  // variant's type and its value. Only string properties of the Unit interface can be set this
  // way.
  const int r = sd_bus_call_method(control_, kService, path.c_str(), kMockInterface,
                                   "UpdateProperties", &error, nullptr, "sa{sv}", kUnitInterface, 1,
                                   property.c_str(), "s", value.c_str());
  ExpectCallWorked(r, error, "UpdateProperties " + property);
  sd_bus_error_free(&error);
}

void SystemdMock::FailService(const std::string& name, const std::string& result, int32_t exitKind,
                              int32_t exitStatus, uint64_t exitWhenUsec) {
  SetUnitProperty(name, "ActiveState", "failed");
  const std::string path = UnitPath(name);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Four dictionary entries follow, each as key, type and value. The argument widths must match
  // the type letters, since sd-bus reads them as varargs: 32 bits for "i", 64 for "t".
  int r = sd_bus_call_method(control_, kService, path.c_str(), kMockInterface, "AddProperties",
                             &error, nullptr, "sa{sv}", kServiceInterface, 4, "Result", "s",
                             result.c_str(), "ExecMainCode", "i", exitKind, "ExecMainStatus", "i",
                             exitStatus, "ExecMainExitTimestamp", "t", exitWhenUsec);
  ExpectCallWorked(r, error, "AddProperties " + name);
  sd_bus_error_free(&error);
}

std::string SystemdMock::UnitProperty(const std::string& name, const std::string& property) {
  const std::string path = UnitPath(name);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(control_, kService, path.c_str(), kUnitInterface,
                                           property.c_str(), &error, &value);
  ExpectCallWorked(r, error, "Get " + property);
  // sd-bus allocates the value, so it is copied and then freed. After a failed call the result is
  // empty and the test has a failure recorded.
  std::string result = r >= 0 ? value : "";
  free(value);
  sd_bus_error_free(&error);
  return result;
}

// JobRemoved is emitted before `ret` is set, so the caller hears of the job's end before it learns
// the job's path. The unit changes only for "done", and before the signal, so a client that reads
// the state on the signal sees the new one. With "StartUnit" and "failed", ActiveState stays as it
// was and the signal carries 'failed'.
void SystemdMock::JobsEndAtOnce(const std::string& method, const std::string& result) {
  std::string code = kNewJobCode;
  if (result == "done") {
    code += "unit.UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': " +
            PythonString(StateAfter(method)) + "})\n";
  }
  code +=
      "self.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', "
      "[job_id, job, name, " +
      PythonString(result) + "])\nret = job\n";
  AddManagerMethod(method, "ss", "o", code);
}

// The reply goes out at once, and GLib's main loop runs finish later, so delayed jobs of several
// callers can overlap. Returning False makes the timer fire once; otherwise JobRemoved would
// repeat.
void SystemdMock::JobsEndLater(const std::string& method, int delayMs) {
  // Names from the snippet are bound as defaults: the snippet's own names are
  // not visible inside a function it defines.
  const std::string code =
      std::string(kNewJobCode) +
      "from gi.repository import GLib\n"
      "def finish(self=self, unit=unit, job_id=job_id, job=job, name=name):\n"
      "    unit.UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': " +
      PythonString(StateAfter(method)) +
      "})\n"
      "    self.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', "
      "[job_id, job, name, 'done'])\n"
      "    return False\n"
      "GLib.timeout_add(" +
      std::to_string(delayMs) + ", finish)\nret = job\n";
  AddManagerMethod(method, "ss", "o", code);
}

void SystemdMock::JobsNeverEnd(const std::string& method) {
  // The caller gets a job path, but no state change or JobRemoved follows, so its own timeout has
  // to end the wait.
  AddManagerMethod(method, "ss", "o", std::string(kNewJobCode) + "ret = job\n");
}

void SystemdMock::CallsStall(const std::string& method, int delayMs) {
  // LoadUnit takes only a name, the job methods a name and a mode. The delay becomes seconds, 1500
  // giving 1.500000. The unit must have been added before, as this lookup creates none.
  AddManagerMethod(method, method == "LoadUnit" ? "s" : "ss", "o",
                   "import time\ntime.sleep(" + std::to_string(delayMs / 1000.0) +
                       ")\nret = self.units[args[0]]\n");
}

void SystemdMock::CallsFail(const std::string& method, const std::string& errorName,
                            const std::string& message) {
  // Raises before looking at the unit, so the call fails in the same way for names the mock does
  // not know.
  AddManagerMethod(method, method == "LoadUnit" ? "s" : "ss", "o",
                   "raise dbus.exceptions.DBusException(" + PythonString(message) +
                       ", name=" + PythonString(errorName) + ")\n");
}

// Reads the log from the start on each call, so the result covers the mock's whole life. A line
// such as 12.3 StartUnit "a.service" "replace" yields StartUnit a.service replace; lines whose
// second word is another method are skipped.
std::vector<std::string> SystemdMock::JobCalls() const {
  std::vector<std::string> calls;
  std::ifstream log(log_);
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream words(line);
    std::string time, method, unit, mode;
    words >> time >> method >> unit >> mode;
    if (method != "StartUnit" && method != "StopUnit") continue;
    for (std::string* word : {&unit, &mode}) {
      // The size check keeps substr off missing words and a lone quote.
      if (word->size() >= 2 && word->front() == '"') *word = word->substr(1, word->size() - 2);
    }
    calls.push_back(method + " " + unit + " " + mode);
  }
  return calls;
}

void SystemdMockTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talven-sd-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so it needs the string's own buffer. directory_ is
  // set only after it succeeds, which keeps TearDown from removing anything otherwise.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  directory_ = pattern;
  bus_ = std::make_unique<PrivateBus>(directory_);
  ASSERT_FALSE(bus_->Address().empty()) << DBUS_DAEMON_PATH << " did not come up";
  mock_ = std::make_unique<SystemdMock>(bus_->Address(), directory_);
  ASSERT_TRUE(mock_->Ready());
}

void SystemdMockTest::TearDown() {
  // The mock and its control connection use the broker, so they go first; the directory holds the
  // socket and the log, so it goes last. After a setup that stopped early the pointers may be
  // null, which reset allows.
  mock_.reset();
  bus_.reset();
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

// Only reads the fixture, so several threads may call it at once while the broker stays up.
std::unique_ptr<agent::Backend> SystemdMockTest::MakeBackend(const std::vector<std::string>& units,
                                                             uint32_t jobTimeoutMs) const {
  agent::SystemdBaseSettings settings;
  settings.units = units;
  settings.jobTimeoutMs = jobTimeoutMs;
  settings.busAddress = bus_->Address();
  return agent::MakeSystemdBackend(settings);
}

}  // namespace systemd_test
