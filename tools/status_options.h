// svcstat's options: those of svcdown and svcup (the base name is optional
// here: without it every base is listed), the fleet file and the wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tool_options.h"

namespace tool {

class SvcStatCmdLine final : public ToolCmdLine {
 public:
  // Reads and parses the whole command line.
  SvcStatCmdLine();

  // Value of /FLEET: the file of network addresses; null without one.
  const char* FleetFile() const { return fleetFile_ ? fleetFile_->c_str() : nullptr; }
  // Value of /WAIT in milliseconds, when it was a number from 1 to kMaxWait.
  std::optional<uint32_t> Wait() const { return wait_; }
  // /WAIT was given with a value that is no such number.
  bool WaitInvalid() const { return waitInvalid_; }

  void OnOption(const char* name, const char* value) override;

  static constexpr uint32_t kMaxWait = 600000;

 private:
  std::optional<std::string> fleetFile_;
  std::optional<uint32_t> wait_;
  bool waitInvalid_ = false;
};

}  // namespace tool
