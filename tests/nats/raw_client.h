// A plain NATS client for the wire tests: it speaks the message format
// itself, as a peer (or an attacker) that does not use the library would.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "message_signing.h"
#include "messaging/message_format.h"

namespace nats_tests {

// A well-formed message of the given type, as bytes.
inline std::string MessageWithParams(uint16_t type, const std::string& source,
                                     const std::string& destination, uint32_t messageId,
                                     uint32_t code, const std::vector<std::string>& params) {
  messaging::MessageHeader h;
  h.type = type;
  h.sourceLength = static_cast<uint16_t>(source.size() + 1);
  h.sourceOffset = messaging::kHeaderSize;
  h.destinationLength = static_cast<uint16_t>(destination.size() + 1);
  h.destinationOffset = static_cast<uint16_t>(h.sourceOffset + h.sourceLength);
  h.lengthTableOffset = static_cast<uint16_t>(h.destinationOffset + h.destinationLength);
  h.paramCount = static_cast<uint16_t>(params.size());
  h.dataOffset = static_cast<uint16_t>(h.lengthTableOffset + 4 * h.paramCount);
  h.totalSize = h.dataOffset;
  for (const std::string& param : params) h.totalSize += static_cast<uint32_t>(param.size());
  h.code = code;
  h.messageId = messageId;
  std::string bytes(h.totalSize, '\0');
  h.Write(bytes.data());
  bytes.replace(h.sourceOffset, source.size(), source);
  bytes.replace(h.destinationOffset, destination.size(), destination);
  size_t at = h.dataOffset;
  for (size_t i = 0; i < params.size(); ++i) {
    messaging::wire::Write32(bytes.data(), h.lengthTableOffset + 4 * i,
                             static_cast<uint32_t>(params[i].size()));
    bytes.replace(at, params[i].size(), params[i]);
    at += params[i].size();
  }
  return bytes;
}

// The same with at most one parameter (none when `param` is empty).
inline std::string Message(uint16_t type, const std::string& source, const std::string& destination,
                           uint32_t messageId = 7, uint32_t code = 1,
                           const std::string& param = {}) {
  return MessageWithParams(
      type, source, destination, messageId, code,
      param.empty() ? std::vector<std::string>{} : std::vector<std::string>{param});
}

// A plain client of the server, as a peer that speaks the wire format itself.
class RawClient {
 public:
  explicit RawClient(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
  }
  ~RawClient() {
    for (natsSubscription* subscription : subscriptions_) natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection_);
  }
  natsSubscription* Subscribe(const std::string& subject) {
    natsSubscription* subscription = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&subscription, connection_, subject.c_str()), NATS_OK);
    subscriptions_.push_back(subscription);
    EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
    return subscription;
  }
  void Publish(const std::string& subject, const std::string& reply, const std::string& bytes) {
    const int size = static_cast<int>(bytes.size());
    EXPECT_EQ(reply.empty()
                  ? natsConnection_Publish(connection_, subject.c_str(), bytes.data(), size)
                  : natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(),
                                                  bytes.data(), size),
              NATS_OK);
    EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
  }
  // The next message's data and reply subject; empty when none came in time.
  static std::pair<std::string, std::string> Next(natsSubscription* subscription,
                                                  int64_t timeoutMs = 10000) {
    const Received got = NextWithHeaders(subscription, timeoutMs);
    return {got.data, got.reply};
  }
  // The next message whole; empty when none came in time.
  struct Received {
    std::string subject;
    std::string reply;
    std::string data;
    wtlipc_nats::Headers headers;
  };
  static Received NextWithHeaders(natsSubscription* subscription, int64_t timeoutMs = 10000) {
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, subscription, timeoutMs) != NATS_OK) return {};
    Received got{
        natsMsg_GetSubject(message),
        natsMsg_GetReply(message) != nullptr ? natsMsg_GetReply(message) : "",
        std::string(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message))),
        {}};
    const char** names = nullptr;
    int count = 0;
    if (natsMsgHeader_Keys(message, &names, &count) == NATS_OK) {
      for (int i = 0; i < count; ++i) {
        const char* value = nullptr;
        if (natsMsgHeader_Get(message, names[i], &value) == NATS_OK) {
          got.headers.emplace_back(names[i], value);
        }
      }
      std::free(static_cast<void*>(names));
    }
    natsMsg_Destroy(message);
    return got;
  }
  // In a queue group: the server hands each message to one of its members.
  natsSubscription* QueueSubscribe(const std::string& subject, const std::string& group) {
    natsSubscription* subscription = nullptr;
    EXPECT_EQ(natsConnection_QueueSubscribeSync(&subscription, connection_, subject.c_str(),
                                                group.c_str()),
              NATS_OK);
    subscriptions_.push_back(subscription);
    EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
    return subscription;
  }
  void PublishWithHeaders(const std::string& subject, const std::string& reply,
                          const std::string& bytes, const wtlipc_nats::Headers& headers) {
    natsMsg* message = nullptr;
    ASSERT_EQ(natsMsg_Create(&message, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                             bytes.data(), static_cast<int>(bytes.size())),
              NATS_OK);
    for (const auto& [name, value] : headers) {
      EXPECT_EQ(natsMsgHeader_Set(message, name.c_str(), value.c_str()), NATS_OK);
    }
    EXPECT_EQ(natsConnection_PublishMsg(connection_, message), NATS_OK);
    natsMsg_Destroy(message);
    EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
  }

 private:
  natsConnection* connection_ = nullptr;
  std::vector<natsSubscription*> subscriptions_;
};

// Publishes with the header block written as given, byte for byte, over a
// connection of its own: nats.c turns a line feed in a header value into a
// space as it sends, a client of the attacker's own need not. True once the
// server answered the PING behind it.
inline bool PublishRawHeaders(int port, const std::string& subject, const std::string& reply,
                              const std::string& headerLines, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string block = "NATS/1.0\r\n" + headerLines + "\r\n";
  const std::string sent = "CONNECT {\"verbose\":false,\"headers\":true,\"protocol\":1}\r\nHPUB " +
                           subject + " " + reply + " " + std::to_string(block.size()) + " " +
                           std::to_string(block.size() + bytes.size()) + "\r\n" + block + bytes +
                           "\r\nPING\r\n";
  bool answered = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
    // INFO first, then PONG (or -ERR); at most a few reads.
    std::string got;
    char buffer[4096];
    for (int i = 0; i < 16 && !answered && got.find("-ERR") == std::string::npos; ++i) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      answered = got.find("PONG\r\n") != std::string::npos;
    }
  }
  close(fd);
  return answered;
}

}  // namespace nats_tests
