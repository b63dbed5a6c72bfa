// One exchange between two service nodes: a request (command code and
// parameters), its reply (return code and parameters), the two node names,
// the message id that ties them together and the time-out of the wait.
#pragma once

#include <cstdint>
#include <memory>

namespace messaging {

// Return codes the messaging layer itself produces.
inline constexpr uint32_t kReturnNotSent = 0xFFFF0000u;
inline constexpr uint32_t kReturnTimedOut = 0xFFFF0002u;
// From here up a return code is a failure of the messaging layer.
inline constexpr uint32_t kReturnLayerFailure = 0xFFFF0000u;

inline constexpr uint32_t kDefaultTimeout = 15000;
// The most parameters a message can carry.
inline constexpr uint32_t kMaxParams = 65535;

// The process-wide message-id counter, seeded from the tick count at start-up.
uint32_t& NextMessageId();

class Command {
 public:
  // Flag bits.
  static constexpr uint32_t ReplyDeferred = 0x1;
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
  bool IsReplyDeferred() const;

  void ResetRequest();
  void ResetReply();

 private:
  // (members: the implementation's choice)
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
