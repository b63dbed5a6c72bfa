// One exchange between two service nodes: a request (command code and
// parameters), its reply (return code and parameters), the two node names,
// the message id that ties them together and the time-out of the wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "messaging/ipc_abi.h"

namespace messaging {

// Return codes the messaging layer itself produces (WtlipcReturnCode).
inline constexpr uint32_t kReturnNotSent = WTLIPC_RC_NOT_SENT;
inline constexpr uint32_t kReturnTimedOut = WTLIPC_RC_TIMED_OUT;
// The answer of a node that takes no requests (a plain node, which only
// sends): the request was not carried out.
inline constexpr uint32_t kReturnNotHandled = WTLIPC_RC_NOT_HANDLED;
// From here up a return code is a failure of the messaging layer.
inline constexpr uint32_t kReturnLayerFailure = WTLIPC_RC_LAYER_FAILURE;

inline constexpr uint32_t kDefaultTimeout = 15000;
// The most parameters a message can carry.
inline constexpr uint32_t kMaxParams = 65535;

// The process-wide message-id counter, seeded from the tick count at start-up.
// Atomic: a node's handlers may build requests on the library's threads while
// the main thread does too, and two requests must never share an id.
std::atomic<uint32_t>& NextMessageId();

enum class MessageType : uint16_t;
struct MessageHeader;

namespace detail {

struct FreeDeleter {
  void operator()(void* buffer) const noexcept { std::free(buffer); }
};
// One parameter list; it owns every buffer in it. Its array always has room
// for 16 * (count / 16 + 1) entries, so one slot is always free, and it holds
// at most kMaxParams.
class ParamList {
 public:
  ParamList();
  ParamList(const ParamList& other);  // deep copy of every buffer
  ParamList& operator=(const ParamList&) = delete;
  ~ParamList();

  // Takes ownership of buffer on success; refused past kMaxParams.
  bool Append(void* buffer, uint32_t size);
  bool AppendCopy(const void* data, uint32_t size);
  // Hands the buffer out and leaves the slot empty; the count stays.
  void* Take(uint32_t index, uint32_t* size);
  // Frees the buffer and leaves the slot empty; the count stays.
  void Release(uint32_t index);
  void* At(uint32_t index) const { return index < count_ ? entries_[index].buffer : nullptr; }
  uint32_t SizeAt(uint32_t index) const { return index < count_ ? entries_[index].size : 0; }
  uint32_t Count() const { return count_; }
  uint32_t Capacity() const { return capacity_; }
  // Frees every buffer and leaves an empty list with room for 16 entries.
  void Clear();

 private:
  // Plain data, so that growing the array is one realloc.
  struct Entry {
    void* buffer;
    uint32_t size;
  };
  bool Resize(uint32_t capacity);
  void FreeBuffers();

  std::unique_ptr<Entry[], FreeDeleter> entries_;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// A name owned by the object that holds it; empty when unset. Storing a new
// value reuses the room of the old one.
using OwnedText = std::optional<std::string>;

}  // namespace detail

class Command {
 public:
  // Flag bits.
  static constexpr uint32_t ReleaseRequestParams = 0x2;

  explicit Command(uint32_t code);
  Command(const Command& other);
  Command& operator=(const Command&) = delete;
  virtual ~Command();

  // Serialising. Messages come from the messaging library's allocator; the
  // caller owns a built message. Null when it cannot be built.
  virtual void* BuildReply();
  virtual void* BuildRequest();
  // Called by the node once the exchange is over.
  virtual void Completed();

  bool ParseRequest(const void* message);
  bool ParseReply(const void* message);

  // Parameters. Buffers handed in or taken out live on the malloc heap.
  // Appending past kMaxParams entries is refused (returns false) and, for the
  // taking forms, leaves the buffer with the caller.
  bool AddRequestParam(void* buffer, uint32_t size);
  bool AddRequestParamCopy(const void* data, uint32_t size);
  bool AddReplyParam(void* buffer, uint32_t size);
  bool AddReplyParamCopy(const void* data, uint32_t size);
  void* TakeRequestParam(uint32_t index, uint32_t* size);
  void* TakeReplyParam(uint32_t index, uint32_t* size);
  void* RequestParam(uint32_t index) const;
  void* ReplyParam(uint32_t index) const;
  uint32_t RequestParamSize(uint32_t index) const;
  uint32_t ReplyParamSize(uint32_t index) const;
  uint32_t RequestCount() const;
  uint32_t ReplyCount() const;
  // Entries the list's arrays hold room for: 16 * (count / 16 + 1).
  uint32_t RequestCapacity() const;
  uint32_t ReplyCapacity() const;

  // Names.
  void SetSource(const char* text);
  void SetDestination(const char* text);
  const char* Source() const;
  const char* Destination() const;
  // A new copy in which every ':' followed by another ':' is replaced by NUL,
  // so that it reads as the first component. Null when the name is not set.
  std::unique_ptr<char[]> SplitSource() const;
  std::unique_ptr<char[]> SplitDestination() const;

  // Values.
  uint32_t Code() const;
  uint32_t ReturnCode() const;
  void SetReturnCode(uint32_t value);
  uint32_t Timeout() const;
  void SetTimeout(uint32_t milliseconds);
  uint32_t MessageId() const;
  void AssignMessageId();
  uint32_t Flags() const;
  void SetFlags(uint32_t flags);

  void ResetRequest();
  void ResetReply();

 private:
  // Serialises names and one parameter list into a library-allocated message.
  void* BuildMessage(MessageType type, uint32_t headerCode, detail::ParamList& params,
                     bool releaseParams) const;
  // Takes over the names and parameters of a message already checked.
  bool ParseBody(const void* message, const MessageHeader& header, detail::ParamList& params);

  uint32_t code_;
  uint32_t returnCode_ = 0;
  detail::ParamList request_;
  detail::ParamList reply_;
  detail::OwnedText source_;
  detail::OwnedText destination_;
  uint32_t messageId_ = 0;
  uint32_t timeout_ = kDefaultTimeout;
  uint32_t flags_ = 0;
};

// The authorization handshake's command: its messages carry the types
// AuthorizationRequest and AuthorizationReply.
class SendAuthorizationCommand : public Command {
 public:
  using Command::Command;
  void* BuildReply() override;
  void* BuildRequest() override;
};

}  // namespace messaging
