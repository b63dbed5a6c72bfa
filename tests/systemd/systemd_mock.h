// A private D-Bus broker with python3-dbusmock's systemd template on it, for
// tests of the systemd backend on machines without systemd. Each test gets
// its own broker and mock in a directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "child_process.h"

struct sd_bus;

namespace systemd_test {

// dbus-daemon with a configuration of ours, listening on a socket in
// `directory`.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& directory);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the broker did not come up.
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<ChildProcess> daemon_;
  int addressPipe_ = -1;
  std::string address_;
};

// The systemd template, with what the backend needs and the template lacks
// (LoadUnit, Subscribe, the services' MainPID) added through the mock's own
// interface. The test steers it over a connection of its own.
class SystemdMock {
 public:
  SystemdMock(const std::string& busAddress, const std::filesystem::path& directory);
  ~SystemdMock();
  SystemdMock(const SystemdMock&) = delete;
  SystemdMock& operator=(const SystemdMock&) = delete;

  bool Ready() const { return ready_; }
  void Stop() { process_->Stop(); }

  // A unit systemd knows, in `activeState`; a service has a MainPID.
  void AddUnit(const std::string& name, const std::string& activeState, uint32_t mainPid = 0,
               bool isService = true);
  void SetUnitProperty(const std::string& name, const std::string& property,
                       const std::string& value);
  std::string UnitProperty(const std::string& name, const std::string& property);
  // Marks a service "failed" with how its main process ended: the result
  // word, the kind of end (CLD_EXITED 1, CLD_KILLED 2), its status or signal,
  // and when (microseconds since the epoch).
  void FailService(const std::string& name, const std::string& result, int32_t exitKind,
                   int32_t exitStatus, uint64_t exitWhenUsec);

  // Replace the template's StartUnit or StopUnit:
  // the job ends with `result` before the call's reply goes out;
  void JobsEndAtOnce(const std::string& method, const std::string& result);
  // the job ends `delayMs` after the reply, and only then the unit changes;
  void JobsEndLater(const std::string& method, int delayMs);
  // the job never ends;
  void JobsNeverEnd(const std::string& method);
  // the call answers only after `delayMs`, holding up the whole mock;
  void CallsStall(const std::string& method, int delayMs);
  // the call fails with the D-Bus error `errorName`.
  void CallsFail(const std::string& method, const std::string& errorName,
                 const std::string& message);

  // The StartUnit and StopUnit calls so far with their job mode, as
  // "StartUnit a.service replace".
  std::vector<std::string> JobCalls() const;

 private:
  void WaitUntilServing();
  void AddManagerMethod(const std::string& name, const std::string& inSignature,
                        const std::string& outSignature, const std::string& code);
  std::string UnitPath(const std::string& name);

  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> process_;
  sd_bus* control_ = nullptr;
  bool ready_ = false;
};

class SystemdMockTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<agent::Backend> MakeBackend(const std::vector<std::string>& units,
                                              uint32_t jobTimeoutMs = 20000) const;

  std::filesystem::path directory_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<SystemdMock> mock_;
};

}  // namespace systemd_test
