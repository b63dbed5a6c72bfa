// One call of a node's callback the library owes: an inbound message or a
// timer tick.
#pragma once

#include <cstdint>
#include <string>

#include "message_blocks.h"

namespace scriptable {

struct Delivery {
  // The node by name; empty with a tick: every node registered when it runs.
  std::string node;
  // Null for a tick. Freed with the delivery when the node is gone.
  MessagePtr message;
  // The value passed with the message, or the milliseconds the tick reports.
  uint32_t value = 0;
};

}  // namespace scriptable
