// The checker and the parsers a node runs on bytes from the network:
// IsWellFormed, the parse of a request or a reply into a Command, the
// acknowledgement of an authorization request and a node's inbound dispatch.
// The input is one message block. Beyond memory faults the target checks
// what must always hold: the check alone decides whether a parse succeeds,
// a parse gives the names and parameters the message carries, and whatever a
// node builds in answer passes the check and carries them on.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "in_process_library.h"
#include "messaging/command.h"
#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "messaging/service_node.h"

namespace {

using fuzz::Bytes;
using fuzz::InProcessLibrary;
using fuzz::Require;
using messaging::Command;
using messaging::MessageHeader;
using messaging::MessageType;
using messaging::wire::Read32;

constexpr uint32_t kMinimumBlock = 4;  // totalSize itself

bool IsType(const MessageHeader& h, MessageType type) {
  return h.type == static_cast<uint16_t>(type);
}

bool IsReplyType(const MessageHeader& h) {
  return IsType(h, MessageType::Reply) || IsType(h, MessageType::AuthorizationReply);
}

// The library hands a node a block that holds totalSize bytes. The block
// made here holds exactly that many (at least the four of totalSize), so
// that every read past the message is a fault; a totalSize beyond the input
// is cut to the input's length.
Bytes AsMessageBlock(const uint8_t* data, size_t size) {
  Bytes message(data, data + size);
  const uint32_t total = Read32(message.data(), MessageHeader::kOffsetTotalSize);
  if (total > size) {
    messaging::wire::Write32(message.data(), MessageHeader::kOffsetTotalSize,
                             static_cast<uint32_t>(size));
  } else {
    message.resize(total < kMinimumBlock ? kMinimumBlock : total);
    message.shrink_to_fit();
  }
  return message;
}

// The header of a message that passes the check.
std::optional<MessageHeader> Checked(const void* message) {
  if (!messaging::IsWellFormed(message)) return std::nullopt;
  return MessageHeader::Read(message);
}

std::string NameIn(const Bytes& message, uint16_t offset) {
  return std::string(reinterpret_cast<const char*>(message.data()) + offset);
}

// The parameters as the length table of a well-formed message gives them.
std::vector<Bytes> ParamsIn(const uint8_t* message, const MessageHeader& h) {
  std::vector<Bytes> params;
  size_t data = h.dataOffset;
  for (uint32_t i = 0; i < h.paramCount; ++i) {
    const uint32_t size = Read32(message, h.lengthTableOffset + size_t{4} * i);
    params.emplace_back(message + data, message + data + size);
    data += size;
  }
  return params;
}

Bytes ParamBytes(const void* buffer, uint32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return size == 0 ? Bytes() : Bytes(bytes, bytes + size);
}

std::vector<Bytes> RequestParams(const Command& command) {
  std::vector<Bytes> params;
  for (uint32_t i = 0; i < command.RequestCount(); ++i) {
    params.push_back(ParamBytes(command.RequestParam(i), command.RequestParamSize(i)));
  }
  return params;
}

std::vector<Bytes> ReplyParams(const Command& command) {
  std::vector<Bytes> params;
  for (uint32_t i = 0; i < command.ReplyCount(); ++i) {
    params.push_back(ParamBytes(command.ReplyParam(i), command.ReplyParamSize(i)));
  }
  return params;
}

// Whether a message with these names and this many parameters fits the
// header's 16-bit offsets, so that it can be built.
bool LayoutFits(const Command& command, uint32_t paramCount) {
  const uint64_t names = std::strlen(command.Source()) + std::strlen(command.Destination()) + 2;
  return messaging::kHeaderSize + names + uint64_t{4} * paramCount <= messaging::kMaxBodyOffset;
}

// A command waiting for the reply with this message id.
void WaitFor(Command& command, uint32_t messageId) {
  messaging::NextMessageId().store(messageId);
  command.AssignMessageId();
}

// Answers every request with its own parameters and its code as the
// return code.
class EchoNode : public messaging::ServiceNode {
 public:
  EchoNode() : ServiceNode("FuzzNode", 0, Unregistered{}) {}

 protected:
  int HandleRequest(Command& request) override {
    for (uint32_t i = 0; i < request.RequestCount(); ++i) {
      request.AddReplyParamCopy(request.RequestParam(i), request.RequestParamSize(i));
    }
    request.SetReturnCode(request.Code());
    return 1;
  }
};

void CheckRequestParse(const Bytes& message, const std::optional<MessageHeader>& h) {
  Command parsed(0);
  const bool ok = parsed.ParseRequest(message.data());
  Require(ok == (h && IsType(*h, MessageType::Request)),
          "ParseRequest succeeds exactly for a well-formed request");
  if (!ok) {
    Require(parsed.RequestCount() == 0, "a refused request leaves no parameters");
    return;
  }
  Require(parsed.Code() == h->code && parsed.MessageId() == h->messageId, "code and message id");
  Require(parsed.Source() == NameIn(message, h->destinationOffset) &&
              parsed.Destination() == NameIn(message, h->sourceOffset),
          "the names change places");
  Require(RequestParams(parsed) == ParamsIn(message.data(), *h), "the request's parameters");

  // Built again from the parse, the request must carry the same again.
  void* rebuilt = parsed.BuildRequest();
  if (rebuilt == nullptr) {
    Require(!LayoutFits(parsed, h->paramCount), "a parsed request that fits can be built again");
    return;
  }
  Command again(0);
  Require(again.ParseRequest(rebuilt), "a rebuilt request parses");
  Require(RequestParams(again) == RequestParams(parsed), "a rebuilt request keeps its parameters");
  messaging::IpcFreeMessage(rebuilt);
}

void CheckReplyParse(const Bytes& message, const std::optional<MessageHeader>& h) {
  Command waiting(0);
  WaitFor(waiting, h ? h->messageId : 0);
  const bool ok = waiting.ParseReply(message.data());
  Require(ok == (h && IsReplyType(*h)), "ParseReply succeeds exactly for a well-formed reply");
  if (!ok) {
    Require(waiting.ReplyCount() == 0, "a refused reply leaves no parameters");
    return;
  }
  Require(waiting.ReturnCode() == h->code, "the return code");
  Require(ReplyParams(waiting) == ParamsIn(message.data(), *h), "the reply's parameters");

  // A reply to another request is not taken.
  Command other(0);
  WaitFor(other, h->messageId + 1);
  Require(!other.ParseReply(message.data()), "a reply with another message id is refused");
}

void CheckAcknowledgement(const Bytes& message, const std::optional<MessageHeader>& h) {
  void* ack = messaging::BuildAcknowledgement(message.data());
  if (!h) {
    Require(ack == nullptr, "no acknowledgement of a malformed message");
    return;
  }
  if (ack == nullptr) {
    Require(messaging::kHeaderSize + h->destinationLength > messaging::kMaxBodyOffset,
            "an acknowledgement is built whenever its names fit");
    return;
  }
  const std::optional<MessageHeader> a = Checked(ack);
  Require(a.has_value(), "the acknowledgement is well-formed");
  Require(IsType(*a, MessageType::AuthorizationReply) && a->messageId == h->messageId &&
              a->paramCount == 0,
          "the acknowledgement's type, message id and parameters");
  const auto* bytes = static_cast<const uint8_t*>(ack);
  Require(a->sourceLength == h->destinationLength && a->destinationLength == h->sourceLength &&
              std::memcmp(bytes + a->sourceOffset, message.data() + h->destinationOffset,
                          a->sourceLength) == 0 &&
              std::memcmp(bytes + a->destinationOffset, message.data() + h->sourceOffset,
                          a->destinationLength) == 0,
          "the acknowledgement swaps the names");
  messaging::IpcFreeMessage(ack);
}

// The echo node's answer to a well-formed request.
void CheckEcho(const Bytes& request, const MessageHeader& h, const std::vector<Bytes>& sent) {
  Command parsed(0);
  parsed.ParseRequest(request.data());
  parsed.SetSource("FuzzNode");
  if (!LayoutFits(parsed, h.paramCount)) {
    Require(sent.empty(), "nothing is sent when the reply cannot be built");
    return;
  }
  Require(sent.size() == 1, "one reply to a request");
  Command waiting(0);
  WaitFor(waiting, h.messageId);
  Require(waiting.ParseReply(sent[0].data()), "the reply parses");
  Require(waiting.ReturnCode() == h.code, "the reply's return code");
  Require(ReplyParams(waiting) == ParamsIn(request.data(), h), "the reply echoes the parameters");
  const MessageHeader r = MessageHeader::Read(sent[0].data());
  Require(NameIn(sent[0], r.destinationOffset) == NameIn(request, h.sourceOffset),
          "the reply goes to the requester");
}

void CheckDispatch(EchoNode& node, const Bytes& message, const std::optional<MessageHeader>& h) {
  InProcessLibrary::ClearOutbox();
  if (h && IsReplyType(*h)) {
    // A request of the node's own waits for this reply.
    auto waiting = std::make_unique<Command>(7);
    waiting->SetDestination("Peer");
    messaging::NextMessageId().store(h->messageId);
    node.Post(std::move(waiting), 0);
  }
  NodeCallback(&node, fuzz::NewMessageBlock(message), 0);
  // A tick long enough to end whatever still waits.
  NodeCallback(&node, nullptr, UINT32_MAX);

  const std::vector<Bytes> sent = InProcessLibrary::Outbox();
  if (!h) {
    Require(sent.empty(), "nothing answers a malformed message");
  } else if (IsType(*h, MessageType::Request)) {
    CheckEcho(message, *h, sent);
  } else if (IsType(*h, MessageType::AuthorizationRequest)) {
    Require(sent.size() <= 1, "at most one acknowledgement");
  } else if (IsReplyType(*h)) {
    Require(sent.size() == 1, "a reply is answered by nothing");  // only the node's own request
  } else {
    Require(sent.empty(), "a message of an unknown type is dropped");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kMinimumBlock) return 0;
  static EchoNode* const node = [] {
    InProcessLibrary::Install();
    return new messaging::Registered<EchoNode>;
  }();
  const Bytes message = AsMessageBlock(data, size);
  const std::optional<MessageHeader> h = Checked(message.data());
  CheckRequestParse(message, h);
  CheckReplyParse(message, h);
  CheckAcknowledgement(message, h);
  CheckDispatch(*node, message, h);
  return 0;
}
