// What the networked messaging library does with whatever arrives from a
// NATS server: the message's subject, its reply subject and its payload. The
// input is the subject, a zero byte, the reply subject, a zero byte and the
// payload. The payload goes through the check both subscriptions apply and
// through the library's own handlers, as the client's threads call them; the
// subject through the name escaping and the parse of destination names.
// Without a server the library has no node and no inbox of its own, so a
// message that passes is dropped after its checks (see the seam noted in
// fuzz/README.md).
#include <nats/nats.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "in_process_library.h"
#include "library.h"
#include "message_blocks.h"
#include "messaging/message_format.h"
#include "subjects.h"

namespace {

using fuzz::Require;
using messaging::MessageHeader;
using messaging::MessageType;

struct Input {
  std::string subject;
  std::string reply;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
};

Input Split(const uint8_t* data, size_t size) {
  Input input;
  size_t at = 0;
  for (std::string* text : {&input.subject, &input.reply}) {
    while (at < size && data[at] != 0) *text += static_cast<char>(data[at++]);
    if (at < size) ++at;
  }
  input.payload = data + at;
  input.payloadSize = size - at;
  return input;
}

void CheckEscaping(const std::string& text) {
  const std::string token = wtlipc_nats::EscapeToken(text);
  Require(token.find_first_of(".*> \t\r\n") == std::string::npos, "a token is one NATS token");
  Require(wtlipc_nats::UnescapeToken(token) == text, "escaping is undone");
  if (const std::optional<std::string> back = wtlipc_nats::UnescapeToken(text)) {
    Require(wtlipc_nats::EscapeToken(*back) == text, "only escaped tokens are undone");
  }
  if (const auto destination = wtlipc_nats::ParseDestination(text)) {
    Require(!destination->qualified ||
                (!destination->at.type.empty() && !destination->at.address.empty()),
            "a qualified name has its type and address");
  }
}

// The check both subscriptions apply: a copy exactly when the payload is one
// well-formed message of its own length and of one of the two types.
void CheckCopy(const Input& input, MessageType first, MessageType second) {
  void* copy = wtlipc_nats::CheckedCopy(input.payload, input.payloadSize, first, second);
  if (copy == nullptr) return;
  Require(input.payloadSize >= messaging::kHeaderSize && messaging::IsWellFormed(copy),
          "a copy is well-formed");
  const MessageHeader h = MessageHeader::Read(copy);
  Require(h.totalSize == input.payloadSize, "a copy is the whole payload");
  Require(h.type == static_cast<uint16_t>(first) || h.type == static_cast<uint16_t>(second),
          "a copy has an allowed type");
  Require(std::memcmp(copy, input.payload, input.payloadSize) == 0, "a copy is exact");
  wtlipc_nats::FreeBlock(copy);
}

natsMsg* AsNatsMessage(const Input& input) {
  natsMsg* message = nullptr;
  const char* reply = input.reply.empty() ? nullptr : input.reply.c_str();
  const auto* payload = reinterpret_cast<const char*>(input.payload);
  if (natsMsg_Create(&message, input.subject.c_str(), reply, payload,
                     static_cast<int>(input.payloadSize)) != NATS_OK) {
    return nullptr;
  }
  return message;
}

// The handlers the node and inbox subscriptions call; each takes the
// message. A message that fails the node subscription's check, or that has no
// reply subject (nobody could hear its outcome), is dropped and counted.
void Deliver(const Input& input) {
  wtlipc_nats::Library& library = wtlipc_nats::Library::Instance();
  if (natsMsg* message = AsNatsMessage(input)) {
    const uint32_t before = library.Dropped();
    void* copy = wtlipc_nats::CheckedCopy(input.payload, input.payloadSize, MessageType::Request,
                                          MessageType::AuthorizationRequest);
    library.OnNodeMessage(0, wtlipc_nats::NatsMessage(message));
    const bool dropped = copy == nullptr || input.reply.empty();
    Require(library.Dropped() == before + (dropped ? 1 : 0),
            "a node message is dropped exactly when it fails the check or has no reply subject");
    wtlipc_nats::FreeBlock(copy);
  }
  if (natsMsg* message = AsNatsMessage(input)) {
    library.OnInboxMessage(wtlipc_nats::NatsMessage(message));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const Input input = Split(data, size);
  CheckEscaping(input.subject);
  CheckEscaping(input.reply);
  CheckCopy(input, MessageType::Request, MessageType::AuthorizationRequest);
  CheckCopy(input, MessageType::Reply, MessageType::AuthorizationReply);
  Deliver(input);
  return 0;
}
