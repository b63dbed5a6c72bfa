// A stand-in for the messaging library inside the fuzz target's own process:
// message memory from malloc, nodes that register without any transport and
// an outbox that keeps a copy of every message a node hands over. A node
// that hands over a malformed message stops the run: nodes build every
// message they send, so that is a fault of the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class InProcessLibrary {
 public:
  // Binds the process-wide entry table to this stand-in. Call once, before
  // the first node is made.
  static void Install();

  // Forgets what the outbox holds.
  static void ClearOutbox();
  // Copies of the messages enqueued since the last ClearOutbox.
  static std::vector<Bytes> Outbox();
  // Waits until the outbox holds at least `count` messages; false when that
  // did not happen within the time given.
  static bool WaitForOutbox(size_t count, std::chrono::milliseconds limit);
};

// A message block of exactly `bytes.size()` bytes from the stand-in's
// allocator, as the library hands inbound messages to a node.
void* NewMessageBlock(const Bytes& bytes);

// Ends the run with the reason when a condition that must always hold does
// not: the fuzzer reports it like a crash, with its input.
void Require(bool condition, const char* what);

}  // namespace fuzz
