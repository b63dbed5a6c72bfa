// The cryptographic part alone of one signed command, in process and
// without a network: the asker signs a 70-byte request, the answering side
// checks it against its authorized keys and signs a 70-byte reply bound to
// the request's digest, the asker checks that against its known systems. The
// least that signing adds to a round trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message_signing.h"
#include "signing/signing.h"
#include "transport.h"

namespace {

using wtlipc_nats::HeaderLookup;
using wtlipc_nats::Headers;

constexpr size_t kMessageSize = 70;
constexpr const char* kSystem = "SYS1";

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HeaderLookup LookupIn(const Headers& headers) {
  return [&headers](const char* name) -> std::optional<std::string> {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
}

void BM_SignAndVerify70Bytes(benchmark::State& state) {
  const std::shared_ptr<const signing::PrivateKey> askerKey = signing::PrivateKey::Generate();
  const std::shared_ptr<const signing::PrivateKey> answerKey = signing::PrivateKey::Generate();
  if (!askerKey || !answerKey) {
    state.SkipWithError("no keys");
    return;
  }
  const wtlipc_nats::MessageSigner asker(askerKey);
  const wtlipc_nats::MessageSigner answerer(answerKey);
  // The library's defaults: 60 s without a time-out, 1 s of clock skew; room
  // for every request a run signs within their validity.
  wtlipc_nats::RequestVerifier requests(
      {{askerKey->Public(), "bench-asker"}},
      {.maxAgeMs = 60000, .skewMs = 1000, .noncesPerKey = 1 << 20});
  const wtlipc_nats::ReplyVerifier replies({{{kSystem}, answerKey->Public()}});
  const std::vector<std::string> addressed{kSystem};
  // Subjects as long as the library's for Echo on SYS1.
  const std::string subject = "talven.sys._SYS1._Echo";
  const std::string inbox = "talven.inbox.Kx3VrTq8ZbYwLp0cNd7Hs2.1";
  const std::string request(kMessageSize, 'Z');
  const std::string reply(kMessageSize, 'Y');
  for (auto _ : state) {
    const int64_t now = WallClockMs();
    const std::string deadline = std::to_string(now + 5000);
    const wtlipc_nats::RequestFields fields{subject, inbox, deadline, "5000"};
    std::string nonce;
    Headers requestHeaders{{wtlipc_nats::kDeadlineHeader, deadline},
                           {wtlipc_nats::kTimeoutHeader, "5000"}};
    const Headers signature = asker.SignRequest(fields, now, request, nonce);
    requestHeaders.insert(requestHeaders.end(), signature.begin(), signature.end());
    // Each side takes the request's digest: the asker from what it sent, the
    // answerer from what it received.
    const signing::Digest sent =
        wtlipc_nats::RequestDigest(subject, inbox, requestHeaders, request);
    const wtlipc_nats::SignerCheck check =
        requests.Check(fields, LookupIn(requestHeaders), request, now);
    const signing::Digest received =
        wtlipc_nats::RequestDigest(subject, inbox, requestHeaders, request);
    const Headers replyHeaders = answerer.SignReply(inbox, received, reply);
    if (check.status != WTLIPC_SIGNER_VERIFIED ||
        !replies.Check(addressed, inbox, sent, LookupIn(replyHeaders), reply)) {
      state.SkipWithError("not verified");
      break;
    }
  }
}

BENCHMARK(BM_SignAndVerify70Bytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
