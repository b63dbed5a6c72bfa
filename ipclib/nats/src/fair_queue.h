// The requests waiting for one node, bounded in messages and in bytes, and
// taken in turn by sender.
//
// A request comes in one of two lanes. Signed: its signature was checked
// against a key this system knows, and that key's name is its sender, which
// no one without the key can choose. Open: everything else (unsigned, an
// unknown key, a bad signature, or too large to check on arrival), whose
// sender is the reply subject's prefix, which the sender writes itself.
//
// A message is taken only within every bound that applies to it, else it is
// dropped (and destroyed) on arrival:
//   - its sender's share: `perSenderMessages`, and `perSenderBytes` (a
//     sender with nothing waiting may always bring one message, however
//     large, within the bounds in all);
//   - the queue in all: `messages` and `bytes`;
//   - the open lane in all, which never takes the room kept for signed
//     requests: `messages - keptMessages` and `bytes - keptBytes`.
// Senders take turns, one message each; while both lanes wait, the lanes
// take turns as well. A flood thus waits behind the requests of everyone
// else, and it is the flood that is dropped once its share is full.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/work_queue.h"

namespace wtlipc_nats {

// A message of the NATS client, owned: destroyed when it goes.
struct NatsMessageDestroy {
  void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
using NatsMessage = std::unique_ptr<natsMsg, NatsMessageDestroy>;

class FairQueue {
 public:
  struct Bounds {
    size_t messages;
    size_t bytes;
    size_t perSenderMessages;
    size_t perSenderBytes;
    size_t keptMessages;  // of `messages`, for the signed lane only
    size_t keptBytes;     // of `bytes`, for the signed lane only
  };
  enum class Lane { Signed, Open };
  struct Sender {
    Lane lane = Lane::Open;
    std::string name;
    auto operator<=>(const Sender&) const = default;
  };

  explicit FairQueue(const Bounds& bounds) : queue_(bounds) {}
  ~FairQueue();
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Takes the message, counted as `bytes`; false when it was dropped (and
  // destroyed) instead.
  bool Push(const Sender& sender, size_t bytes, NatsMessage message);
  // The next message in turn, waiting for one; null once closed.
  NatsMessage Pop();
  // Wakes every Pop; what is still queued is destroyed.
  void Close();
  uint64_t Dropped() const;
  // The most bytes held at once since the last call, and those held now.
  struct Bytes {
    size_t peak = 0;
    size_t now = 0;
  };
  Bytes TakeBytes();

  // The open lane's sender of a request: its reply subject up to the last
  // token, which tells one request of a process from the next.
  static std::string SenderOf(const char* replySubject);

 private:
  // The turns and bounds above, as the work queue's order (under its lock).
  class Order {
   public:
    explicit Order(const Bounds& bounds) : bounds_(bounds) {}
    bool Add(NatsMessage& message, const Sender& sender, size_t bytes);
    bool Empty() const { return all_.messages == 0; }
    NatsMessage Take();
    std::deque<NatsMessage> TakeAll();
    Bytes TakeBytes();

   private:
    struct Waiting {
      std::deque<std::pair<NatsMessage, size_t>> messages;
      size_t bytes = 0;
    };
    struct Held {
      size_t messages = 0;
      size_t bytes = 0;
    };
    bool Fits(const Sender& sender, const Waiting& waiting, size_t bytes) const;
    std::deque<Sender>& TurnsOf(Lane lane) {
      return lane == Lane::Signed ? signedTurns_ : openTurns_;
    }

    const Bounds bounds_;
    std::map<Sender, Waiting> bySender_;
    std::deque<Sender> signedTurns_;  // senders with messages, next turn first
    std::deque<Sender> openTurns_;
    Lane nextLane_ = Lane::Signed;  // whose turn it is while both wait
    Held all_;
    Held open_;
    size_t peakBytes_ = 0;
  };

  platform::WorkQueue<NatsMessage, Order> queue_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace wtlipc_nats
