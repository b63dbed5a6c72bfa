/*
 * Asks systemd's manager over D-Bus for a unit's state, and queues jobs and waits for their
 * results. Connect makes the connection that the other methods share. RunJob installs the
 * JobRemoved watch, queues the job and hands its object path to WaitForJob, which processes bus
 * messages until OnJobRemoved has put that path into endedJobs_. That callback runs from the
 * sd_bus_process call in WaitForJob, so signals arriving at other times stay queued until a wait.
 * Methods that can fail return a BusFailure, and an empty optional means success.
 */
#include "backends/systemd/manager_bus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace agent::systemd {
namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr size_t kMaxReasonLength = 200;

// Owners of what sd-bus hands out, released on every path.
struct ErrorHolder {
  sd_bus_error value{};  // SD_BUS_ERROR_NULL, without its C compound literal
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() { sd_bus_error_free(&value); }
};

struct MessageHolder {
  sd_bus_message* value = nullptr;
  MessageHolder() = default;
  MessageHolder(const MessageHolder&) = delete;
  MessageHolder& operator=(const MessageHolder&) = delete;
  ~MessageHolder() { sd_bus_message_unref(value); }
};

// Text from the bus may hold line ends; the audit log wants one short line.
std::string OneLine(std::string_view text) {
  std::string line(text.substr(0, kMaxReasonLength));
  for (char& c : line) {
    // Only ASCII control characters are replaced; bytes from 0x80 up stay, as they may belong to
    // UTF-8 text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

// sd-bus returns negative errno values, but either sign works: -EACCES and EACCES give the same
// text and both count as a refusal.
BusFailure FailureOf(int code) {
  const int error = code < 0 ? -code : code;
  return {OneLine(std::error_code(error, std::generic_category()).message()),
          error == EACCES || error == EPERM};
}

// Prefers the error the other side sent, and falls back on the return code when there is none, as
// with a local failure. An error without a message is told by its name. Whether it was a refusal
// is judged by the error's name, not by the code.
BusFailure FailureOf(const sd_bus_error& error, int code) {
  if (!sd_bus_error_is_set(&error)) return FailureOf(code);
  const char* text =
      error.message != nullptr && *error.message != '\0' ? error.message : error.name;
  return {OneLine(text),
          sd_bus_error_has_names(&error, SD_BUS_ERROR_ACCESS_DENIED,
                                 SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) != 0};
}

BusFailure WithContext(std::string_view context, BusFailure failure) {
  failure.reason = std::string(context) + failure.reason;
  return failure;
}

// A connection of our own to the broker at `address`.
int OpenAddress(const std::string& address, sd_bus** result) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // Each step runs only if those before it succeeded, so r keeps the first error. The unref below
  // also accepts the null left by a failed sd_bus_new.
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // A broker expects a Hello call before anything else; this setting makes sd-bus send it on
  // start.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return r;
  }
  *result = bus;
  return r;
}

}  // namespace

std::unique_ptr<ManagerBus> ManagerBus::Connect(const std::string& address,
                                                std::chrono::milliseconds timeout,
                                                BusFailure& failure) {
  sd_bus* bus = nullptr;
  // An empty address means the system bus.
  int r = address.empty() ? sd_bus_open_system(&bus) : OpenAddress(address, &bus);
  if (r >= 0) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // sd-bus takes a time-out of 0 as its built-in default, so zero or less becomes 1 microsecond
    // instead.
    r = sd_bus_set_method_call_timeout(bus, usec > 0 ? static_cast<uint64_t>(usec) : 1);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    failure = WithContext("cannot connect to the bus: ", FailureOf(r));
    return nullptr;
  }
  return std::unique_ptr<ManagerBus>(new ManagerBus(bus, timeout));
}

ManagerBus::ManagerBus(sd_bus* bus, std::chrono::milliseconds timeout)
    : bus_(bus), timeout_(timeout) {}

ManagerBus::~ManagerBus() {
  // The slot goes before the connection, so that the callback, which holds a pointer to this
  // object, is removed first. Both calls accept null.
  sd_bus_slot_unref(jobSlot_);
  sd_bus_close_unref(bus_);
}

std::optional<BusFailure> ManagerBus::ReadUnit(const std::string& unit, UnitState& state) {
  ErrorHolder error;
  MessageHolder reply;
  // LoadUnit, unlike GetUnit, also gives an object path for a unit systemd does not have in
  // memory, so a stopped unit can be read as well. A unit without a file then shows in its
  // LoadState.
  int r = sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, "LoadUnit",
                             &error.value, &reply.value, "s", unit.c_str());
  if (r < 0) return FailureOf(error.value, r);
  const char* path = nullptr;
  r = sd_bus_message_read(reply.value, "o", &path);
  if (r < 0) return WithContext("unexpected reply to LoadUnit: ", FailureOf(r));
  // The text belongs to the reply message; the copy does not depend on it.
  const std::string unitPath = path;
  if (auto failure = ReadProperty(unitPath, kUnitInterface, "LoadState", state.loadState)) {
    return failure;
  }
  if (auto failure = ReadProperty(unitPath, kUnitInterface, "ActiveState", state.activeState)) {
    return failure;
  }
  // Only services have a main process; for other units the property is missing.
  ErrorHolder pidError;
  state.mainPid = 0;
  if (sd_bus_get_property_trivial(bus_, kService, unitPath.c_str(), kServiceInterface, "MainPID",
                                  &pidError.value, 'u', &state.mainPid) < 0) {
    state.mainPid = 0;
  }
  // The end is read only for a failed unit; in other states those fields keep what the caller
  // passed in.
  if (state.activeState == "failed") ReadServiceEnd(unitPath, state);
  return std::nullopt;
}

// A unit that is no service has none of these; what cannot be read stays
// unknown rather than failing the status.
void ManagerBus::ReadServiceEnd(const std::string& path, UnitState& state) {
  // ReadProperty returns a value on failure, so the condition is true when the read failed.
  if (ReadProperty(path, kServiceInterface, "Result", state.result)) state.result.clear();
  ErrorHolder kindError;
  // The type letter must match both the D-Bus property and the C variable behind the pointer: 'i'
  // is a signed 32-bit number, 't' below an unsigned 64-bit one. Each read has an error holder of
  // its own, so one failure does not reach the next.
  if (sd_bus_get_property_trivial(bus_, kService, path.c_str(), kServiceInterface, "ExecMainCode",
                                  &kindError.value, 'i', &state.exitKind) < 0) {
    state.exitKind = 0;
  }
  ErrorHolder statusError;
  if (sd_bus_get_property_trivial(bus_, kService, path.c_str(), kServiceInterface, "ExecMainStatus",
                                  &statusError.value, 'i', &state.exitStatus) < 0) {
    state.exitStatus = 0;
  }
  ErrorHolder whenError;
  if (sd_bus_get_property_trivial(bus_, kService, path.c_str(), kServiceInterface,
                                  "ExecMainExitTimestamp", &whenError.value, 't',
                                  &state.exitWhenUsec) < 0) {
    state.exitWhenUsec = 0;
  }
}

std::optional<BusFailure> ManagerBus::ReadProperty(const std::string& path, const char* interface,
                                                   const char* name, std::string& value) {
  ErrorHolder error;
  char* text = nullptr;
  const int r = sd_bus_get_property_string(bus_, kService, path.c_str(), interface, name,
                                           &error.value, &text);
  if (r < 0)
    return WithContext(std::string("cannot read ") + name + ": ", FailureOf(error.value, r));
  value = text;
  // sd-bus allocates the string and leaves it to the caller to free.
  std::free(text);
  return std::nullopt;
}

std::optional<BusFailure> ManagerBus::RunJob(const char* method, const std::string& unit,
                                             std::string& result) {
  // Watch before queueing, so that a job that ends at once is not missed.
  if (auto failure = WatchJobs()) return failure;
  // Earlier jobs, ours or other clients', are of no more interest.
  endedJobs_.clear();
  ErrorHolder error;
  MessageHolder reply;
  // The method must take a unit and a mode and return a job path, as StartUnit does. Mode
  // "replace" lets the new job take the place of a conflicting one already queued.
  int r = sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, method, &error.value,
                             &reply.value, "ss", unit.c_str(), "replace");
  if (r < 0) return FailureOf(error.value, r);
  const char* job = nullptr;
  r = sd_bus_message_read(reply.value, "o", &job);
  if (r < 0) return WithContext(std::string("unexpected reply to ") + method + ": ", FailureOf(r));
  return WaitForJob(job, result);
}

std::optional<BusFailure> ManagerBus::WatchJobs() {
  // The watch lasts as long as the object, so later jobs reuse it.
  if (jobSlot_ != nullptr) return std::nullopt;
  // This call waits for the broker's answer, so the watch is in force when it returns. It keeps
  // `this`, so the object must stay at its address.
  const int r = sd_bus_match_signal(bus_, &jobSlot_, kService, kManagerPath, kManagerInterface,
                                    "JobRemoved", &ManagerBus::OnJobRemoved, this);
  if (r < 0) return WithContext("cannot watch systemd's jobs: ", FailureOf(r));
  // Subscribed clients hear of every job; systemd also tells a client of the
  // jobs it queued itself, so a refused subscription does no harm.
  ErrorHolder ignored;
  sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, "Subscribe", &ignored.value,
                     nullptr, "");
  return std::nullopt;
}

// Notes the end of whatever job the signal names, even one nobody here waits for; RunJob clears
// those. The strings belong to the message, so the map stores copies. A message that does not
// parse is skipped, and returning 0 lets processing go on.
int ManagerBus::OnJobRemoved(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
  uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0) {
    static_cast<ManagerBus*>(self)->endedJobs_[job] = result;
  }
  return 0;
}

std::optional<BusFailure> ManagerBus::WaitForJob(const std::string& job, std::string& result) {
  // One deadline covers the whole wait, so a stream of signals for other jobs cannot extend it. On
  // time-out the job is not cancelled and may still finish in systemd.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    // Looked up before the time is checked, so a result already noted counts even when the
    // deadline has passed.
    if (auto ended = endedJobs_.find(job); ended != endedJobs_.end()) {
      result = ended->second;
      endedJobs_.erase(ended);
      return std::nullopt;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return BusFailure{"no job result within " + std::to_string(timeout_.count()) + " ms", false};
    }
    int r = sd_bus_process(bus_, nullptr);
    // Something was processed and more may be queued, so the map is checked again before any
    // waiting.
    if (r > 0) continue;
    if (r == 0) {
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      // The conversion rounds down: 500 ns left would give 0 and a wait that returns at once, so 1
      // is added.
      r = sd_bus_wait(bus_, static_cast<uint64_t>(usec) + 1);
    }
    // An interrupted call is simply tried again; the deadline still bounds the loop.
    if (r < 0 && r != -EINTR) return WithContext("bus connection lost: ", FailureOf(r));
  }
}

}  // namespace agent::systemd
