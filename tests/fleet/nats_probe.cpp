// A raw NATS client for the fleet's security cases: tries what someone holding
// a user's certificate could try outside the messaging library.
//
//   nats_probe URL CA CERT KEY subscribe SUBJECT
//     Subscribes to SUBJECT and prints "refused" when the server denies it (a
//     permissions violation), "subscribed" when it does not.
//   nats_probe URL CA CERT KEY capture SUBJECT FILE [INBOXES REPLY_FILE]
//     Prints "ready" once subscribed, then writes the first message on
//     SUBJECT (within 20 s) to FILE: its subject, reply subject, headers and
//     data; with INBOXES (a wildcard), also the reply to it to REPLY_FILE.
//   nats_probe URL CA CERT KEY replay FILE [SUBJECT [FROM TO]]
//     Sends the captured message again, as it was or to SUBJECT, with the
//     first FROM in its data replaced by TO (of the same length).
//   nats_probe URL CA CERT KEY answer SUBJECT FILE
//     Prints "ready" once subscribed, then answers the first request on
//     SUBJECT (within 20 s) with the captured message's data and headers,
//     the request's message id put in as a forger would.
//   nats_probe URL CA CERT KEY forge SUBJECT QUEUE TARGET HOW [SIGNING_KEY]
//     Prints "ready" once subscribed to SUBJECT (as 8 members of queue group
//     QUEUE, none when "-"), then for the first request on it (within 20 s) sends
//     TARGET, with the request's own reply subject, per HOW: "copy" the same
//     data unsigned, with the request's nonce, deadline and time-out headers;
//     "status" the data as a status request (code 0x103) signed with
//     SIGNING_KEY over the request's nonce, as a holder of that key could.
//
// Exit code 0 when done, 1 when nothing came or the file is bad, 2 when the
// connection fails.
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/message_format.h"
#include "protocol/svcmgr.h"
#include "signing/signing.h"

namespace {

std::atomic<bool> refused{false};
constexpr int64_t kWaitMs = 20000;

void OnError(natsConnection*, natsSubscription*, natsStatus status, void*) {
  if (status == NATS_NOT_PERMITTED) refused = true;
}

bool Connect(natsConnection** connection, const char* url, const char* ca, const char* cert,
             const char* key) {
  natsOptions* options = nullptr;
  bool ok = natsOptions_Create(&options) == NATS_OK &&
            natsOptions_SetURL(options, url) == NATS_OK &&
            natsOptions_SetSecure(options, true) == NATS_OK &&
            natsOptions_LoadCATrustedCertificates(options, ca) == NATS_OK &&
            natsOptions_LoadCertificatesChain(options, cert, key) == NATS_OK &&
            natsOptions_SetErrorHandler(options, OnError, nullptr) == NATS_OK &&
            natsConnection_Connect(connection, options) == NATS_OK;
  natsOptions_Destroy(options);
  return ok;
}

// A message as the file keeps it: one line each for the subject and the reply
// subject, one "name: value" line per header, an empty line, then the data.
struct Captured {
  std::string subject;
  std::string reply;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data;
};

Captured FromMessage(natsMsg* message) {
  Captured captured;
  captured.subject = natsMsg_GetSubject(message);
  captured.reply = natsMsg_GetReply(message) != nullptr ? natsMsg_GetReply(message) : "";
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      if (natsMsgHeader_Get(message, keys[i], &value) == NATS_OK) {
        captured.headers.emplace_back(keys[i], value);
      }
    }
    free(static_cast<void*>(keys));
  }
  captured.data.assign(natsMsg_GetData(message),
                       static_cast<size_t>(natsMsg_GetDataLength(message)));
  return captured;
}

bool Write(const Captured& captured, const char* path) {
  std::ofstream out(path, std::ios::binary);
  out << captured.subject << '\n' << captured.reply << '\n';
  for (const auto& [name, value] : captured.headers) out << name << ": " << value << '\n';
  out << '\n' << captured.data;
  return static_cast<bool>(out);
}

std::optional<Captured> Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Captured captured;
  if (!std::getline(in, captured.subject) || !std::getline(in, captured.reply)) return std::nullopt;
  std::string line;
  while (std::getline(in, line) && !line.empty()) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) return std::nullopt;
    captured.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  std::ostringstream rest;
  rest << in.rdbuf();
  captured.data = rest.str();
  return captured;
}

bool Send(natsConnection* connection, const std::string& subject, const char* reply,
          const Captured& captured) {
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, subject.c_str(), reply, captured.data.data(),
                     static_cast<int>(captured.data.size())) != NATS_OK) {
    return false;
  }
  bool ok = true;
  for (const auto& [name, value] : captured.headers) {
    ok = ok && natsMsgHeader_Set(message, name.c_str(), value.c_str()) == NATS_OK;
  }
  ok = ok && natsConnection_PublishMsg(connection, message) == NATS_OK &&
       natsConnection_FlushTimeout(connection, 2000) == NATS_OK;
  natsMsg_Destroy(message);
  return ok;
}

// Subscribes to each subject and says so once the server has them all.
std::vector<natsSubscription*> SubscribeAll(natsConnection* connection,
                                            const std::vector<std::string>& subjects) {
  std::vector<natsSubscription*> subscriptions;
  for (const std::string& subject : subjects) {
    natsSubscription* subscription = nullptr;
    if (natsConnection_SubscribeSync(&subscription, connection, subject.c_str()) != NATS_OK) break;
    subscriptions.push_back(subscription);
  }
  if (subscriptions.size() == subjects.size() &&
      natsConnection_FlushTimeout(connection, 2000) == NATS_OK) {
    std::puts("ready");
    std::fflush(stdout);
  }
  return subscriptions;
}

void DestroyAll(std::vector<natsSubscription*>& subscriptions) {
  for (natsSubscription* subscription : subscriptions) natsSubscription_Destroy(subscription);
  subscriptions.clear();
}

// The next message on `subscription` whose subject is `subject` (any when
// empty), within the probe's wait; null when none came.
natsMsg* NextOn(natsSubscription* subscription, const std::string& subject) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    natsMsg* message = nullptr;
    if (left.count() <= 0 ||
        natsSubscription_NextMsg(&message, subscription, left.count()) != NATS_OK) {
      return nullptr;
    }
    if (subject.empty() || subject == natsMsg_GetSubject(message)) return message;
    natsMsg_Destroy(message);
  }
}

int Subscribe(natsConnection* connection, const char* subject) {
  natsSubscription* subscription = nullptr;
  natsConnection_SubscribeSync(&subscription, connection, subject);
  // The server's answer to the subscription comes before its answer to the
  // flush's ping; the error handler runs on a thread of its own.
  natsConnection_FlushTimeout(connection, 2000);
  for (int i = 0; i < 20 && !refused; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::puts(refused ? "refused" : "subscribed");
  natsSubscription_Destroy(subscription);
  return 0;
}

int Capture(natsConnection* connection, const std::vector<std::string>& args) {
  const bool withReply = args.size() == 4;
  std::vector<std::string> subjects{args[0]};
  if (withReply) subjects.push_back(args[2]);
  std::vector<natsSubscription*> subscriptions = SubscribeAll(connection, subjects);
  if (subscriptions.size() != subjects.size()) return 1;
  natsMsg* request = NextOn(subscriptions[0], "");
  bool written = request != nullptr && Write(FromMessage(request), args[1].c_str());
  if (written && withReply) {
    const char* inbox = natsMsg_GetReply(request);
    natsMsg* reply = inbox != nullptr ? NextOn(subscriptions[1], inbox) : nullptr;
    written = reply != nullptr && Write(FromMessage(reply), args[3].c_str());
    natsMsg_Destroy(reply);
  }
  natsMsg_Destroy(request);
  DestroyAll(subscriptions);
  return written ? 0 : 1;
}

int Replay(natsConnection* connection, const std::vector<std::string>& args) {
  std::optional<Captured> captured = Read(args[0].c_str());
  if (!captured) return 1;
  const std::string subject = args.size() > 1 ? args[1] : captured->subject;
  if (args.size() == 4) {
    const size_t at = captured->data.find(args[2]);
    if (at == std::string::npos || args[2].size() != args[3].size()) return 1;
    captured->data.replace(at, args[3].size(), args[3]);
  }
  return Send(connection, subject, captured->reply.c_str(), *captured) ? 0 : 1;
}

// Where a message keeps its id (four bytes).
constexpr size_t kMessageIdOffset = 28;

int Answer(natsConnection* connection, const char* subject, const char* path) {
  std::optional<Captured> captured = Read(path);
  if (!captured) return 1;
  std::vector<natsSubscription*> subscriptions = SubscribeAll(connection, {subject});
  if (subscriptions.empty()) return 1;
  natsMsg* request = NextOn(subscriptions[0], "");
  if (request != nullptr &&
      natsMsg_GetDataLength(request) >= static_cast<int>(kMessageIdOffset + 4) &&
      captured->data.size() >= kMessageIdOffset + 4) {
    captured->data.replace(kMessageIdOffset, 4, natsMsg_GetData(request) + kMessageIdOffset, 4);
  }
  const bool sent = request != nullptr && natsMsg_GetReply(request) != nullptr &&
                    Send(connection, natsMsg_GetReply(request), nullptr, *captured);
  natsMsg_Destroy(request);
  DestroyAll(subscriptions);
  return sent ? 0 : 1;
}

constexpr size_t kCodeOffset = messaging::MessageHeader::kOffsetCode;
constexpr int kQueueMembers = 8;

std::string HeaderOf(const Captured& message, const std::string& name) {
  for (const auto& [key, value] : message.headers) {
    if (key == name) return value;
  }
  return {};
}

// The request's data as a status request, signed as the messaging library
// signs requests (its documented form) but over the request's own nonce.
std::optional<Captured> AsStatus(const Captured& request, const std::string& target,
                                 const std::string& keyFile) {
  const signing::LoadedKey key = signing::LoadPrivateKey(keyFile);
  if (!key.key || request.data.size() < kCodeOffset + 4) return std::nullopt;
  Captured status{target, request.reply, {}, request.data};
  messaging::wire::Write32(status.data.data(), kCodeOffset, protocol::kCommandStatus);
  const std::string deadline = HeaderOf(request, "Talven-Deadline");
  const std::string timeout = HeaderOf(request, "Talven-Timeout");
  const std::string nonce = HeaderOf(request, "Talven-Nonce");
  const std::string signedAt =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  std::string text = "talven-request-1\n";
  for (const std::string& field : {target, request.reply, signedAt, deadline, timeout, nonce}) {
    text += field + "\n";
  }
  text += status.data;
  status.headers = {{"Talven-Deadline", deadline},
                    {"Talven-Timeout", timeout},
                    {"Talven-Key", signing::Hex(key.key->Public())},
                    {"Talven-Signed-At", signedAt},
                    {"Talven-Nonce", nonce},
                    {"Talven-Signature", signing::Hex(key.key->Sign(text))}};
  return status;
}

int Forge(natsConnection* connection, const std::vector<std::string>& args) {
  const std::string& subject = args[0];
  const std::string& queue = args[1];
  const std::string& target = args[2];
  const std::string& how = args[3];
  // In a queue group, as several members: the server hands each request to
  // one member of the group, most often to one of these.
  const int members = queue == "-" ? 1 : kQueueMembers;
  std::vector<natsSubscription*> subscriptions;
  for (int i = 0; i < members; ++i) {
    natsSubscription* subscription = nullptr;
    const natsStatus subscribed =
        queue == "-" ? natsConnection_SubscribeSync(&subscription, connection, subject.c_str())
                     : natsConnection_QueueSubscribeSync(&subscription, connection, subject.c_str(),
                                                         queue.c_str());
    if (subscribed != NATS_OK) break;
    subscriptions.push_back(subscription);
  }
  if (static_cast<int>(subscriptions.size()) != members ||
      natsConnection_FlushTimeout(connection, 2000) != NATS_OK) {
    DestroyAll(subscriptions);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  natsMsg* message = nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (message == nullptr && std::chrono::steady_clock::now() < end) {
    for (natsSubscription* subscription : subscriptions) {
      if (natsSubscription_NextMsg(&message, subscription, 10) == NATS_OK) break;
      message = nullptr;
    }
  }
  std::optional<Captured> forged;
  if (message != nullptr) {
    const Captured request = FromMessage(message);
    if (how == "copy") {
      forged = Captured{target, request.reply, {}, request.data};
      for (const char* name : {"Talven-Nonce", "Talven-Deadline", "Talven-Timeout"}) {
        if (!HeaderOf(request, name).empty())
          forged->headers.emplace_back(name, HeaderOf(request, name));
      }
    } else if (how == "status" && args.size() == 5) {
      forged = AsStatus(request, target, args[4]);
    }
  }
  const bool sent = forged && Send(connection, target, forged->reply.c_str(), *forged);
  natsMsg_Destroy(message);
  DestroyAll(subscriptions);
  return sent ? 0 : 1;
}

int Run(natsConnection* connection, const std::string& mode, const std::vector<std::string>& args) {
  if (mode == "forge" && (args.size() == 4 || args.size() == 5)) return Forge(connection, args);
  if (mode == "subscribe" && args.size() == 1) return Subscribe(connection, args[0].c_str());
  if (mode == "capture" && (args.size() == 2 || args.size() == 4)) return Capture(connection, args);
  if (mode == "replay" && (args.size() == 1 || args.size() == 2 || args.size() == 4)) {
    return Replay(connection, args);
  }
  if (mode == "answer" && args.size() == 2) {
    return Answer(connection, args[0].c_str(), args[1].c_str());
  }
  std::fprintf(stderr, "nats_probe: bad arguments for %s\n", mode.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: nats_probe URL CA CERT KEY subscribe|capture|replay|answer|forge ...\n");
    return 2;
  }
  natsConnection* connection = nullptr;
  if (!Connect(&connection, argv[1], argv[2], argv[3], argv[4])) {
    std::fprintf(stderr, "nats_probe: cannot connect to %s\n", argv[1]);
    return 2;
  }
  const int code = Run(connection, argv[5], std::vector<std::string>(argv + 6, argv + argc));
  natsConnection_Destroy(connection);
  nats_Close();
  return code;
}
