// Asks the messaging library to check the [messaging] table of the agent's
// file, through its extension entry WtlipcCheckConfiguration. The library
// prints each problem as FILE:LINE: KEY: problem.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

struct MessagingCheck {
  bool available = false;  // the library and its entry were found
  uint32_t errors = 0;
};

MessagingCheck CheckMessagingTable(const std::string& configPath);

}  // namespace agent
