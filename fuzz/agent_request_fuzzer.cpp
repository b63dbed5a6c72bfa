// The agent's request handling: a request from the network to "SvcMgr" or
// to "NetMgr", taken in by the node's real inbound path, and for a question
// "NetMgr" passes on to another system, that system's answer. The input:
//   byte 0      the node: 0 "SvcMgr", 1 "NetMgr", 2 a "NetMgr" that does
//               not know its own system's name (modulo 3)
//   bytes 1-4   the command code, little-endian
//   byte 5      bit 0: the asked system answers (else the question times
//               out); bit 1: its answer is a refusal
//   byte 6      the number of parameters (modulo 5), then each parameter as
//               its length (two bytes, little-endian) and that many bytes
//   the rest    the asked system's answer parameter
// Every answer must come, be well-formed and carry the return code the
// request deserves.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "in_process_library.h"
#include "messaging/command.h"
#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "nodes/base_registry.h"
#include "nodes/netmgr_node.h"
#include "nodes/svcmgr_node.h"
#include "protocol/svcmgr.h"

namespace {

using fuzz::Bytes;
using fuzz::InProcessLibrary;
using fuzz::Require;
using messaging::Command;

constexpr const char* kRequester = "TCP::10.9.9.9::SvcDownBatch";
constexpr const char* kNamelessNetMgr = "NetMgrNameless";
constexpr uint32_t kAskTimeoutMs = 1000;
// Bounds every wait for an answer; a run past it is a hang.
constexpr std::chrono::seconds kAnswerLimit{10};

// Bases whose backend succeeds, is refused by the system, or fails.
constexpr const char* kGoodBase = "web";
constexpr const char* kRefusedBase = "locked";
constexpr const char* kFailingBase = "broken";

class FakeBackend : public agent::Backend {
 public:
  explicit FakeBackend(std::string name) : name_(std::move(name)) {}
  agent::BackendResult Start() override { return Result(); }
  agent::BackendResult Stop() override { return Result(); }
  agent::BaseStatus Status() override { return {agent::BaseState::Running, {4242, 4243}}; }

 private:
  agent::BackendResult Result() const {
    if (name_ == kRefusedBase) return {false, std::string(agent::kNotPermittedPrefix) + "EPERM"};
    if (name_ == kFailingBase) return {false, "it failed"};
    return {};
  }
  std::string name_;
};

// Local addresses begin with "127."; this system is "FUZZSYS" unless the
// node is told it does not know its name.
class FakeLocalSystem : public agent::LocalSystem {
 public:
  explicit FakeLocalSystem(bool knowsName) : knowsName_(knowsName) {}
  std::optional<std::string> Name() const override {
    return knowsName_ ? std::optional<std::string>("FUZZSYS") : std::nullopt;
  }
  bool IsLocalAddress(const std::string&, const std::string& address) const override {
    return address.rfind("127.", 0) == 0;
  }

 private:
  bool knowsName_;
};

struct Nodes {
  agent::BaseRegistry registry{[](const agent::BaseConfig& base, std::string&) {
    return std::make_unique<FakeBackend>(base.name);
  }};
  agent::PolicyHolder policy{{}};
  std::unique_ptr<agent::SvcMgrNode> svcmgr;
  std::unique_ptr<agent::NetMgrNode> netmgr;
  std::unique_ptr<agent::NetMgrNode> nameless;

  Nodes() {
    std::vector<agent::BaseConfig> bases;
    for (const char* name : {kGoodBase, kRefusedBase, kFailingBase}) {
      agent::BaseConfig base;
      base.name = name;
      base.processes.push_back({});
      bases.push_back(base);
    }
    Require(registry.Apply(bases).empty(), "the bases are served");
    svcmgr = std::make_unique<messaging::Registered<agent::SvcMgrNode>>(registry, policy);
    agent::NetMgrSettings settings;
    settings.staticNames = {{"TCP::10.0.0.2", "TABLED"},
                            {"IPX::00000001:0000000000AA", "IPXSYS"},
                            {"tcp::127.0.0.5", "LOOPTABLE"}};
    netmgr = std::make_unique<messaging::Registered<agent::NetMgrNode>>(
        settings, Options(protocol::kNetMgrNodeName, true));
    nameless = std::make_unique<messaging::Registered<agent::NetMgrNode>>(
        settings, Options(kNamelessNetMgr, false));
  }

  static agent::NetMgrOptions Options(const char* name, bool knowsName) {
    agent::NetMgrOptions options;
    options.nodeName = name;
    options.localSystem = std::make_shared<FakeLocalSystem>(knowsName);
    options.askTimeoutMs = kAskTimeoutMs;
    return options;
  }
};

struct Input {
  uint8_t node = 0;
  uint32_t code = 0;
  bool answered = false;
  bool refused = false;
  std::vector<Bytes> params;
  Bytes answer;
};

Input Decode(const uint8_t* data, size_t size) {
  Input input;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  input.node = next() % 3;
  for (int shift = 0; shift < 32; shift += 8) input.code |= uint32_t{next()} << shift;
  const uint8_t flags = next();
  input.answered = (flags & 1) != 0;
  input.refused = (flags & 2) != 0;
  const int count = next() % 5;
  for (int i = 0; i < count; ++i) {
    const size_t length = next() | size_t{next()} << 8;
    const size_t taken = length < size - at ? length : size - at;
    input.params.emplace_back(data + at, data + at + taken);
    at += taken;
  }
  input.answer.assign(data + at, data + size);
  return input;
}

void* BuildRequest(const Input& input, const char* node) {
  Command request(input.code);
  request.SetSource(kRequester);
  request.SetDestination(node);
  for (const Bytes& param : input.params) {
    request.AddRequestParamCopy(param.data(), static_cast<uint32_t>(param.size()));
  }
  void* message = request.BuildRequest();
  Require(message != nullptr, "the request is built");
  return message;
}

// The requester's view of an answer: its reply parsed.
std::unique_ptr<Command> ParsedReply(const Bytes& message, uint32_t messageId) {
  auto reply = std::make_unique<Command>(0);
  messaging::NextMessageId().store(messageId);
  reply->AssignMessageId();
  Require(reply->ParseReply(message.data()), "the answer is a reply to the request");
  Require(std::strcmp(reply->Source(), kRequester) == 0, "the answer goes to the requester");
  return reply;
}

// What "SvcMgr" must answer: its request rules, then the backend's outcome.
bool IsStatus(uint32_t code) {
  return code == protocol::kCommandStatus || code == protocol::kCommandStatusDetail;
}

bool IsList(uint32_t code) {
  return code == protocol::kCommandList || code == protocol::kCommandListDetail;
}

uint32_t ExpectedSvcMgrCode(const Input& input) {
  if (IsList(input.code)) {
    return input.params.empty() ? protocol::kReturnDone : protocol::kReturnMalformed;
  }
  if (input.code != protocol::kCommandStart && input.code != protocol::kCommandStop &&
      !IsStatus(input.code)) {
    return protocol::kReturnUnknownCommand;
  }
  if (input.params.size() != 1) return protocol::kReturnMalformed;
  const Bytes& name = input.params[0];
  if (name.size() < 2 || name.size() > protocol::kMaxBaseNameLength + 1 || name.back() != 0 ||
      std::memchr(name.data(), 0, name.size() - 1) != nullptr) {
    return protocol::kReturnMalformed;
  }
  const std::string base(name.begin(), name.end() - 1);
  if (base != kGoodBase && base != kRefusedBase && base != kFailingBase) {
    return protocol::kReturnUnknownBase;
  }
  if (base == kGoodBase || IsStatus(input.code)) return protocol::kReturnDone;
  if (base == kRefusedBase) return protocol::kReturnNotPermitted;
  return input.code == protocol::kCommandStart ? protocol::kReturnStartFailed
                                               : protocol::kReturnStopFailed;
}

void AskSvcMgr(Nodes& nodes, const Input& input) {
  void* message = BuildRequest(input, protocol::kSvcMgrNodeName);
  const uint32_t messageId = messaging::MessageHeader::Read(message).messageId;
  NodeCallback(nodes.svcmgr.get(), message, 0);
  Require(InProcessLibrary::WaitForOutbox(1, kAnswerLimit), "SvcMgr answers");
  const std::vector<Bytes> sent = InProcessLibrary::Outbox();
  Require(sent.size() == 1, "one answer");
  const std::unique_ptr<Command> reply = ParsedReply(sent[0], messageId);
  const uint32_t expected = ExpectedSvcMgrCode(input);
  Require(reply->ReturnCode() == expected, "SvcMgr's return code");
  const bool detailed =
      input.code == protocol::kCommandStatusDetail || input.code == protocol::kCommandListDetail;
  if (IsStatus(input.code) && expected == protocol::kReturnDone) {
    Require(reply->ReplyCount() == (detailed ? 3u : 2u) && reply->ReplyParamSize(0) == 4 &&
                reply->ReplyParamSize(1) == 8 &&
                (!detailed || reply->ReplyParamSize(2) >= protocol::kDetailFixedSize),
            "a status reply: the state, two process ids and, when asked, the detail");
  }
  if (IsList(input.code) && expected == protocol::kReturnDone) {
    // A record per base in name order: (detail), state, count, two process
    // ids, name.
    Require(reply->ReplyCount() == 4 && reply->ReplyParamSize(0) >= 4,
            "a list reply: the header and a record per base");
    uint32_t index = 1;
    for (const char* name : {kFailingBase, kRefusedBase, kGoodBase}) {
      const size_t plain = protocol::kListRecordHeaderSize + 8 + std::strlen(name);
      Require(detailed ? reply->ReplyParamSize(index++) >= plain + protocol::kDetailFixedSize
                       : reply->ReplyParamSize(index++) == plain,
              "a list record: (detail), state, count, two process ids and the name");
    }
  }
}

// An address in IPv6 form, perhaps in brackets: hex digits, ':' and '.'.
bool Ipv6Form(const std::string& text) {
  const size_t bracket = text.size() >= 2 && text.front() == '[' && text.back() == ']' ? 1 : 0;
  if (text.size() <= 2 * bracket) return false;
  for (size_t i = bracket; i < text.size() - bracket; ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

// A text parameter "NetMgr" accepts: one zero byte, at its end, at most 255
// bytes before it, and no ':' unless it is an address in IPv6 form.
std::optional<std::string> TextParam(const Input& input, size_t index, bool isAddress) {
  if (index >= input.params.size()) return std::nullopt;
  const Bytes& param = input.params[index];
  if (param.empty() || param.size() - 1 > protocol::kMaxNameLength || param.back() != 0) {
    return std::nullopt;
  }
  const std::string text(param.begin(), param.end() - 1);
  if (text.find('\0') != std::string::npos ||
      (text.find(':') != std::string::npos && !(isAddress && Ipv6Form(text)))) {
    return std::nullopt;
  }
  return text;
}

// Whether "NetMgr" must pass the question on: a well-formed query for an
// address that is not this system's.
bool AsksOtherSystem(const Input& input) {
  if (input.code != protocol::kQuerySystemName) return false;
  const std::optional<std::string> type = TextParam(input, 0, false);
  const std::optional<std::string> address = TextParam(input, 1, true);
  return type && address && address->rfind("127.", 0) != 0;
}

// Plays the other system: answers the question "NetMgr" sent, or lets it
// time out.
void AnswerQuestion(agent::NetMgrNode& node, const Input& input) {
  Require(InProcessLibrary::WaitForOutbox(1, kAnswerLimit), "NetMgr asks the other system");
  const Bytes question = InProcessLibrary::Outbox()[0];
  if (!input.answered) {
    NodeCallback(&node, nullptr, kAskTimeoutMs + 1);
    return;
  }
  Command asked(0);
  Require(asked.ParseRequest(question.data()), "the question parses");
  Require(asked.Code() == protocol::kQueryOwnSystemName, "the question asks for a name");
  asked.SetReturnCode(input.refused ? protocol::kNetMgrOwnNameUnknown : 0);
  asked.AddReplyParamCopy(input.answer.data(), static_cast<uint32_t>(input.answer.size()));
  void* answer = asked.BuildReply();
  Require(answer != nullptr, "the answer is built");
  NodeCallback(&node, answer, 0);
}

void AskNetMgr(agent::NetMgrNode& node, const char* name, const Input& input) {
  void* message = BuildRequest(input, name);
  const uint32_t messageId = messaging::MessageHeader::Read(message).messageId;
  NodeCallback(&node, message, 0);
  const bool asks = AsksOtherSystem(input);
  if (asks) AnswerQuestion(node, input);
  const size_t answers = asks ? 2 : 1;
  Require(InProcessLibrary::WaitForOutbox(answers, kAnswerLimit), "NetMgr answers");
  const std::vector<Bytes> sent = InProcessLibrary::Outbox();
  Require(sent.size() == answers, "one answer");
  const std::unique_ptr<Command> reply = ParsedReply(sent.back(), messageId);
  const uint32_t code = reply->ReturnCode();
  Require(code <= protocol::kNetMgrUnknownCommand, "NetMgr's return code");
  if (code == 0) {
    Require(reply->ReplyCount() == 1, "a name in one parameter");
    Require(protocol::DecodeNameReply(reply->ReplyParam(0), reply->ReplyParamSize(0)).has_value(),
            "the name in the answer decodes");
  }
  if (input.code != protocol::kQuerySystemName && input.code != protocol::kQueryOwnSystemName) {
    Require(code == protocol::kNetMgrUnknownCommand, "an unknown command");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Nodes* const nodes = [] {
    InProcessLibrary::Install();
    return new Nodes;
  }();
  const Input input = Decode(data, size);
  // The answer's own decoder, on the raw bytes as another system sends them.
  const std::optional<std::string> name =
      protocol::DecodeNameReply(input.answer.data(), static_cast<uint32_t>(input.answer.size()));
  Require(!name || (!name->empty() && name->size() <= protocol::kMaxNameLength),
          "a decoded name of 1 to 255 bytes");

  InProcessLibrary::ClearOutbox();
  switch (input.node) {
    case 0:
      AskSvcMgr(*nodes, input);
      break;
    case 1:
      AskNetMgr(*nodes->netmgr, protocol::kNetMgrNodeName, input);
      break;
    default:
      AskNetMgr(*nodes->nameless, kNamelessNetMgr, input);
      break;
  }
  return 0;
}
