// A flood of requests at one agent, straight on NATS without the messaging
// library: N messages published as fast as the connection takes them (or at
// a given rate), then the replies counted for a bounded time.
//
//   agent_flood --server nats://127.0.0.1:PORT --system NAME
//               --kind names|malformed|large|status --count N
//               [--rate-limit none|PER_SECOND] [--sources N] [--prefix talven]
//               [--max-seconds S] [--drain-seconds S] [--size BYTES]
//               [--key-file FILE [--bad-signature]] [--timeout-ms MS]
//
// names:     "NetMgr" queries 26 for a different unknown TCP address each
//            ("flood-<i>"), so that every one would be asked of another system.
// malformed: to "SvcMgr", in turn: parameter lengths beyond the message,
//            random bytes behind a plausible header, an unknown command code,
//            a stop whose base name lacks its zero byte, and a "NetMgr" query
//            with one parameter only.
// large:     "SvcMgr" status requests whose one parameter is --size bytes
//            (default 1 MiB): a base name no agent takes.
// status:    "SvcMgr" status requests for the base "web".
//
// --key-file signs every request with that key as the messaging library
// does; --bad-signature then spoils each signature (a known key, a bad
// signature). --timeout-ms sends the deadline and time-out headers a sender
// waiting that long sends, which keep a signed request's nonce that long.
//
// The last line on standard output is one "key=value ..." record for
// scripts. Exit 0 once the messages went out, 2 on a usage or set-up error.
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "message_signing.h"
#include "messaging/message_format.h"
#include "platform/parse_number.h"
#include "protocol/netmgr.h"
#include "protocol/svcmgr.h"
#include "signing/signing.h"
#include "transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using messaging::MessageHeader;

using protocol::kCommandStatus;
using protocol::kCommandStop;
using protocol::kQuerySystemName;
constexpr uint64_t kDefaultLargeSize = 1 << 20;
constexpr uint64_t kMaxLargeSize = 64 << 20;
constexpr uint32_t kUnknownCommand = 0x7777;
constexpr uint64_t kMaxCount = 100000000;
constexpr int64_t kFlushTimeoutMs = 10000;
// The drain ends early once no reply came for this long.
constexpr auto kQuietTime = std::chrono::seconds(2);

enum class Kind { Names, Malformed, Large, Status };

struct Options {
  std::string server;
  std::string system;
  std::string prefix = "talven";
  Kind kind = Kind::Names;
  uint64_t count = 0;
  uint64_t perSecond = 0;  // 0: as fast as possible
  uint64_t sources = 1;
  uint64_t maxSeconds = 120;
  uint64_t drainSeconds = 20;
  uint64_t size = kDefaultLargeSize;
  std::string keyFile;
  bool badSignature = false;
  uint64_t timeoutMs = 0;  // 0: no deadline headers
};

void Usage() {
  std::fprintf(stderr,
               "usage: agent_flood --server URL --system NAME\n"
               "                   --kind names|malformed|large|status --count N\n"
               "                   [--rate-limit none|PER_SECOND] [--sources N] [--prefix P]\n"
               "                   [--max-seconds S] [--drain-seconds S] [--size BYTES]\n"
               "                   [--key-file FILE [--bad-signature]] [--timeout-ms MS]\n");
}

bool ReadOption(Options& options, const std::string& name, const char* value) {
  std::optional<uint64_t> number;
  if (name == "--server") {
    options.server = value;
  } else if (name == "--system") {
    options.system = value;
  } else if (name == "--prefix") {
    options.prefix = value;
  } else if (name == "--kind" && std::strcmp(value, "names") == 0) {
    options.kind = Kind::Names;
  } else if (name == "--kind" && std::strcmp(value, "malformed") == 0) {
    options.kind = Kind::Malformed;
  } else if (name == "--kind" && std::strcmp(value, "large") == 0) {
    options.kind = Kind::Large;
  } else if (name == "--kind" && std::strcmp(value, "status") == 0) {
    options.kind = Kind::Status;
  } else if (name == "--size" &&
             (number = platform::ParseNumber<uint64_t>(value, 1, kMaxLargeSize))) {
    options.size = *number;
  } else if (name == "--key-file") {
    options.keyFile = value;
  } else if (name == "--timeout-ms" &&
             (number = platform::ParseNumber<uint64_t>(value, 1, 86400000))) {
    options.timeoutMs = *number;
  } else if (name == "--rate-limit" && std::strcmp(value, "none") == 0) {
    options.perSecond = 0;
  } else if (name == "--rate-limit" &&
             (number = platform::ParseNumber<uint64_t>(value, 1, 10000000))) {
    options.perSecond = *number;
  } else if (name == "--count" && (number = platform::ParseNumber<uint64_t>(value, 1, kMaxCount))) {
    options.count = *number;
  } else if (name == "--sources" && (number = platform::ParseNumber<uint64_t>(value, 1, 100000))) {
    options.sources = *number;
  } else if (name == "--max-seconds" &&
             (number = platform::ParseNumber<uint64_t>(value, 1, 3600))) {
    options.maxSeconds = *number;
  } else if (name == "--drain-seconds" &&
             (number = platform::ParseNumber<uint64_t>(value, 0, 600))) {
    options.drainSeconds = *number;
  } else {
    std::fprintf(stderr, "agent_flood: %s: unknown option or bad value \"%s\"\n", name.c_str(),
                 value);
    return false;
  }
  return true;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--bad-signature") == 0) {
      options.badSignature = true;
      --i;  // a flag without a value
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "agent_flood: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    if (!ReadOption(options, argv[i], argv[i + 1])) return std::nullopt;
  }
  if (options.server.empty() || options.system.empty() || options.count == 0) {
    std::fprintf(stderr, "agent_flood: --server, --system and --count are required\n");
    return std::nullopt;
  }
  if (options.badSignature && options.keyFile.empty()) {
    std::fprintf(stderr, "agent_flood: --bad-signature needs --key-file\n");
    return std::nullopt;
  }
  return options;
}

// A subject token as the networked library writes it: '_', then letters,
// digits and '-' as they are and every other byte as '_' and two hex digits.
std::string Token(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string token = "_";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-') {
      token += c;
    } else {
      token += '_';
      token += kHex[byte >> 4];
      token += kHex[byte & 15];
    }
  }
  return token;
}

// A well-formed request: header, both names with their zero byte, the
// length table and the parameters.
std::string Request(const std::string& source, const std::string& destination, uint32_t code,
                    uint32_t messageId, const std::vector<std::string>& params) {
  MessageHeader h;
  h.type = static_cast<uint16_t>(messaging::MessageType::Request);
  h.code = code;
  h.messageId = messageId;
  h.sourceOffset = static_cast<uint16_t>(messaging::kHeaderSize);
  h.sourceLength = static_cast<uint16_t>(source.size() + 1);
  h.destinationOffset = static_cast<uint16_t>(h.sourceOffset + h.sourceLength);
  h.destinationLength = static_cast<uint16_t>(destination.size() + 1);
  h.paramCount = static_cast<uint16_t>(params.size());
  h.lengthTableOffset = static_cast<uint16_t>(h.destinationOffset + h.destinationLength);
  h.dataOffset = static_cast<uint16_t>(h.lengthTableOffset + 4 * params.size());
  std::string bytes(h.dataOffset, '\0');
  std::memcpy(&bytes[h.sourceOffset], source.c_str(), h.sourceLength);
  std::memcpy(&bytes[h.destinationOffset], destination.c_str(), h.destinationLength);
  for (size_t i = 0; i < params.size(); ++i) {
    messaging::wire::Write32(bytes.data(), h.lengthTableOffset + 4 * i,
                             static_cast<uint32_t>(params[i].size()));
    bytes += params[i];
  }
  h.totalSize = static_cast<uint32_t>(bytes.size());
  h.Write(bytes.data());
  return bytes;
}

struct Message {
  std::string subject;
  std::string bytes;
};

class Generator {
 public:
  Generator(const Options& options, std::string inbox)
      : options_(options),
        inbox_(std::move(inbox)),
        netmgr_(options.prefix + ".sys." + Token(options.system) + "." +
                Token(protocol::kNetMgrNodeName)),
        svcmgr_(options.prefix + ".sys." + Token(options.system) + "." +
                Token(protocol::kSvcMgrNodeName)) {}

  Message Next(uint64_t i) {
    std::string source = source_;
    if (options_.sources > 1) source.append("-").append(std::to_string(i % options_.sources));
    const auto id = static_cast<uint32_t>(i + 1);
    if (options_.kind == Kind::Large) {
      return {svcmgr_, Request(source, protocol::kSvcMgrNodeName, kCommandStatus, id,
                               {std::string(options_.size - 1, 'x') + '\0'})};
    }
    if (options_.kind == Kind::Status) {
      return {svcmgr_, Request(source, protocol::kSvcMgrNodeName, kCommandStatus, id,
                               {std::string("web", 4)})};
    }
    if (options_.kind == Kind::Names) {
      std::string address("flood-");
      address.append(std::to_string(i)).push_back('\0');
      return {netmgr_, Request(source, protocol::kNetMgrNodeName, kQuerySystemName, id,
                               {std::string("TCP", 4), address})};
    }
    switch (i % 5) {
      case 0: {
        // The one parameter's length runs past the end of the message.
        std::string bytes =
            Request(source, protocol::kSvcMgrNodeName, kCommandStop, id, {std::string("web", 4)});
        const MessageHeader h = MessageHeader::Read(bytes.data());
        messaging::wire::Write32(bytes.data(), h.lengthTableOffset, 0x10000);
        return {svcmgr_, bytes};
      }
      case 1: {
        // Random bytes; only the size and the type are right, so that the
        // whole check runs.
        std::string bytes(32 + random_() % 96, '\0');
        for (char& c : bytes) c = static_cast<char>(random_() & 0xFF);
        messaging::wire::Write32(bytes.data(), MessageHeader::kOffsetTotalSize,
                                 static_cast<uint32_t>(bytes.size()));
        messaging::wire::Write16(bytes.data(), MessageHeader::kOffsetType, 0);
        return {svcmgr_, bytes};
      }
      case 2:
        return {svcmgr_, Request(source, protocol::kSvcMgrNodeName, kUnknownCommand, id,
                                 {std::string("web", 4)})};
      case 3:
        return {svcmgr_, Request(source, protocol::kSvcMgrNodeName, kCommandStop, id, {"web"})};
      default:
        return {netmgr_, Request(source, protocol::kNetMgrNodeName, kQuerySystemName, id,
                                 {std::string("TCP", 4)})};
    }
  }

  std::string ReplyTo(uint64_t i) const { return inbox_ + "." + std::to_string(i); }

 private:
  const Options& options_;
  const std::string inbox_;
  const std::string netmgr_;
  const std::string svcmgr_;
  const std::string source_ = "flood" + std::to_string(getpid());
  std::mt19937 random_{12345};
};

// The replies, counted on the client's delivery thread.
class Replies {
 public:
  void Add(natsMsg* message) {
    std::lock_guard hold(lock_);
    ++total_;
    last_ = Clock::now();
    const int length = natsMsg_GetDataLength(message);
    if (natsMsg_IsNoResponders(message)) {
      ++noResponders_;
    } else if (length >= static_cast<int>(messaging::kHeaderSize)) {
      ++byCode_[messaging::wire::Read32(natsMsg_GetData(message), MessageHeader::kOffsetCode)];
    }
  }
  uint64_t Total() {
    std::lock_guard hold(lock_);
    return total_;
  }
  Clock::time_point Last() {
    std::lock_guard hold(lock_);
    return last_;
  }
  std::string Describe() {
    std::lock_guard hold(lock_);
    std::string text = "no_responders=" + std::to_string(noResponders_) + " rc=";
    bool first = true;
    for (const auto& [code, count] : byCode_) {
      if (!first) text += ',';
      first = false;
      text += std::to_string(code) + ':' + std::to_string(count);
    }
    return text;
  }

 private:
  std::mutex lock_;
  uint64_t total_ = 0;
  uint64_t noResponders_ = 0;
  std::map<uint32_t, uint64_t> byCode_;
  Clock::time_point last_ = Clock::now();
};

// The headers a sender with the key (and a time-out) sends, the signature
// spoilt when asked.
class Headers {
 public:
  // False (said) when the key file cannot be read.
  bool Load(const Options& options) {
    options_ = &options;
    if (options.keyFile.empty()) return true;
    signing::LoadedKey loaded = signing::LoadPrivateKey(options.keyFile);
    if (!loaded.key) {
      std::fprintf(stderr, "agent_flood: %s\n", loaded.error.c_str());
      return false;
    }
    signer_.emplace(std::shared_ptr<const signing::PrivateKey>(std::move(loaded.key)));
    return true;
  }

  wtlipc_nats::Headers For(const Message& message, const std::string& reply) const {
    wtlipc_nats::Headers headers;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (options_->timeoutMs > 0) {
      headers.emplace_back(wtlipc_nats::kDeadlineHeader,
                           std::to_string(now + static_cast<int64_t>(options_->timeoutMs)));
      headers.emplace_back(wtlipc_nats::kTimeoutHeader, std::to_string(options_->timeoutMs));
    }
    if (!signer_) return headers;
    // Views of the headers themselves, which outlive the signing.
    const std::string_view deadline =
        headers.empty() ? std::string_view() : std::string_view(headers[0].second);
    const std::string_view timeout =
        headers.empty() ? std::string_view() : std::string_view(headers[1].second);
    std::string nonce;
    wtlipc_nats::Headers signature = signer_->SignRequest(
        {message.subject, reply, deadline, timeout}, now, message.bytes, nonce);
    for (auto& [name, value] : signature) {
      if (options_->badSignature && name == wtlipc_nats::kSignatureHeader) {
        value[0] = value[0] == '0' ? '1' : '0';
      }
      headers.emplace_back(std::move(name), std::move(value));
    }
    return headers;
  }

 private:
  const Options* options_ = nullptr;
  std::optional<wtlipc_nats::MessageSigner> signer_;
};

natsStatus Publish(natsConnection* connection, const Message& message, const std::string& reply,
                   const wtlipc_nats::Headers& headers) {
  if (headers.empty()) {
    return natsConnection_PublishRequest(connection, message.subject.c_str(), reply.c_str(),
                                         message.bytes.data(),
                                         static_cast<int>(message.bytes.size()));
  }
  natsMsg* msg = nullptr;
  natsStatus status = natsMsg_Create(&msg, message.subject.c_str(), reply.c_str(),
                                     message.bytes.data(), static_cast<int>(message.bytes.size()));
  for (const auto& [name, value] : headers) {
    if (status == NATS_OK) status = natsMsgHeader_Set(msg, name.c_str(), value.c_str());
  }
  if (status == NATS_OK) status = natsConnection_PublishMsg(connection, msg);
  natsMsg_Destroy(msg);
  return status;
}

void OnReply(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  static_cast<Replies*>(closure)->Add(message);
  natsMsg_Destroy(message);
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Names:
      return "names";
    case Kind::Malformed:
      return "malformed";
    case Kind::Large:
      return "large";
    case Kind::Status:
      return "status";
  }
  return "";
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Run(const Options& options, Replies& replies) {
  natsOptions* natsOpts = nullptr;
  natsConnection* connection = nullptr;
  natsSubscription* subscription = nullptr;
  const std::string inbox = options.prefix + ".inbox.flood" + std::to_string(getpid());
  if (natsOptions_Create(&natsOpts) != NATS_OK ||
      natsOptions_SetURL(natsOpts, options.server.c_str()) != NATS_OK ||
      natsOptions_SetAllowReconnect(natsOpts, false) != NATS_OK ||
      natsConnection_Connect(&connection, natsOpts) != NATS_OK ||
      natsConnection_Subscribe(&subscription, connection, (inbox + ".>").c_str(), &OnReply,
                               &replies) != NATS_OK ||
      natsSubscription_SetPendingLimits(subscription, -1, -1) != NATS_OK ||
      natsConnection_FlushTimeout(connection, kFlushTimeoutMs) != NATS_OK) {
    const char* error = nats_GetLastError(nullptr);
    std::fprintf(stderr, "agent_flood: cannot connect to %s and subscribe: %s\n",
                 options.server.c_str(), error != nullptr ? error : "unknown error");
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection);
    natsOptions_Destroy(natsOpts);
    return 2;
  }

  Headers headers;
  if (!headers.Load(options)) {
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection);
    natsOptions_Destroy(natsOpts);
    return 2;
  }
  Generator generator(options, inbox);
  const Clock::time_point start = Clock::now();
  const Clock::time_point stopBy = start + std::chrono::seconds(options.maxSeconds);
  uint64_t sent = 0;
  uint64_t failed = 0;
  for (uint64_t i = 0; i < options.count && Clock::now() < stopBy; ++i) {
    if (options.perSecond > 0) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(i * 1000000 / options.perSecond));
    }
    const Message message = generator.Next(i);
    const std::string reply = generator.ReplyTo(i);
    if (Publish(connection, message, reply, headers.For(message, reply)) == NATS_OK) {
      ++sent;
    } else {
      ++failed;
    }
  }
  const bool flushed = natsConnection_FlushTimeout(connection, kFlushTimeoutMs) == NATS_OK;
  const double seconds = SecondsSince(start);

  // Replies until none came for a while, at most the drain time.
  const Clock::time_point drainStart = Clock::now();
  const Clock::time_point drainEnd = drainStart + std::chrono::seconds(options.drainSeconds);
  while (Clock::now() < drainEnd &&
         Clock::now() - std::max(replies.Last(), drainStart) < kQuietTime) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double drained = SecondsSince(drainStart);
  natsSubscription_Unsubscribe(subscription);
  natsSubscription_Destroy(subscription);
  natsConnection_Close(connection);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(natsOpts);

  std::printf(
      "kind=%s sent=%llu failed=%llu flushed=%d seconds=%.3f per_second=%.0f replies=%llu "
      "drain_seconds=%.1f %s\n",
      KindName(options.kind), static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(failed), flushed ? 1 : 0, seconds,
      seconds > 0 ? static_cast<double>(sent) / seconds : 0.0,
      static_cast<unsigned long long>(replies.Total()), drained, replies.Describe().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  // Outlives the client's threads, which may still be delivering a reply.
  Replies replies;
  const int result = Run(*options, replies);
  nats_CloseAndWait(5000);
  return result;
}
