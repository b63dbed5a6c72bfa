// Asking many systems at once for the state of all their bases: svcstat's
// /FLEET and the console's refresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/service_node.h"
#include "protocol/svcmgr.h"
#include "status_reply.h"

namespace tool {

// How long the whole fleet has to answer, unless told otherwise.
inline constexpr uint32_t kFleetWait = 5000;

// A list request to the read-only node "SvcStat" of one system: detailed
// unless told otherwise.
class ListCommand : public messaging::Command {
 public:
  ListCommand(const std::string& address, uint32_t timeout,
              uint32_t code = protocol::kCommandListDetail);
};

// Sends a list request from `node` to every address at once and waits, on
// this thread, until each has its reply or its time-out (the library expires
// it). Systems whose agent does not know the detailed list are asked again
// with the plain one, all at once, with the same time-out. One list of rows per address, in the
// addresses' order; a system that gave no list has one failure row named by its address.
std::vector<std::vector<StatusRow>> AskEachSystem(messaging::ServiceNode& node,
                                                  const std::vector<std::string>& addresses,
                                                  uint32_t timeout);

// The same rows in one list, as svcstat prints them.
std::vector<StatusRow> AskFleet(messaging::ServiceNode& node,
                                const std::vector<std::string>& addresses, uint32_t timeout);

}  // namespace tool
