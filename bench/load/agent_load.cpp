// Commands per second one agent's "SvcMgr" sustains: a client node of the
// networked library keeps a fixed number of asynchronous requests in flight
// to one agent for a fixed time and reports the completed commands per
// second and the latency percentiles. Several of these processes side by
// side (with the same --start-at) load the agent from many clients.
//
//   agent_load --to TCP::sys001 --base BASE [--in-flight 32] [--seconds 10]
//              [--command status|stop] [--start-at EPOCH_MS] [--timeout-ms 5000]
//
// The library reads WTLIPC_CONFIG as usual. The last line on standard output
// is one "key=value ..." record for scripts. Exit 0 when every command got
// return code 0, 1 when some did not, 2 on a usage or set-up error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/command.h"
#include "messaging/service_node.h"
#include "platform/parse_number.h"
#include "protocol/svcmgr.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxInFlight = 100000;
constexpr uint32_t kMaxSeconds = 86400;

struct Options {
  std::string address;
  std::string base;
  uint32_t inFlight = 32;
  uint32_t seconds = 10;
  uint32_t command = protocol::kCommandStatus;
  uint32_t timeoutMs = 5000;
  int64_t startAtEpochMs = 0;
};

void Usage() {
  std::fprintf(stderr,
               "usage: agent_load --to TYPE::ADDRESS --base NAME [--in-flight N] [--seconds S]\n"
               "                  [--command status|stop] [--start-at EPOCH_MS] "
               "[--timeout-ms MS]\n");
}

// Reads one option and its value; false with a message on standard error.
bool ReadOption(Options& options, const std::string& name, const char* value) {
  std::optional<uint64_t> number;
  if (name == "--to") {
    options.address = value;
  } else if (name == "--base") {
    options.base = value;
  } else if (name == "--command") {
    if (std::strcmp(value, "status") != 0 && std::strcmp(value, "stop") != 0) {
      std::fprintf(stderr, "agent_load: --command: \"%s\" is neither status nor stop\n", value);
      return false;
    }
    options.command =
        std::strcmp(value, "status") == 0 ? protocol::kCommandStatus : protocol::kCommandStop;
  } else if (name == "--in-flight" &&
             (number = platform::ParseNumber<uint64_t>(value, 1, kMaxInFlight))) {
    options.inFlight = static_cast<uint32_t>(*number);
  } else if (name == "--seconds" &&
             (number = platform::ParseNumber<uint64_t>(value, 1, kMaxSeconds))) {
    options.seconds = static_cast<uint32_t>(*number);
  } else if (name == "--timeout-ms" &&
             (number = platform::ParseNumber<uint64_t>(value, 1, 3600000))) {
    options.timeoutMs = static_cast<uint32_t>(*number);
  } else if (name == "--start-at" &&
             (number = platform::ParseNumber<uint64_t>(value, 0, INT64_MAX))) {
    options.startAtEpochMs = static_cast<int64_t>(*number);
  } else {
    std::fprintf(stderr, "agent_load: %s: unknown option or bad value \"%s\"\n", name.c_str(),
                 value);
    return false;
  }
  return true;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "agent_load: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    if (!ReadOption(options, argv[i], argv[i + 1])) return std::nullopt;
  }
  if (options.address.empty() || options.base.empty()) {
    std::fprintf(stderr, "agent_load: --to and --base are required\n");
    return std::nullopt;
  }
  if (options.base.size() > protocol::kMaxBaseNameLength ||
      options.base.find('\0') != std::string::npos) {
    std::fprintf(stderr, "agent_load: --base: a base name has 1 to 255 bytes\n");
    return std::nullopt;
  }
  return options;
}

// The outcomes of the commands, filled in on the library's threads.
class Tally {
 public:
  explicit Tally(uint32_t limit) : limit_(limit) {}

  // Blocks until fewer than the limit are in flight or the deadline passes;
  // true when another one may go out (and counts it as in flight).
  bool AcquireSlot(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return inFlight_ < limit_; })) return false;
    ++inFlight_;
    return true;
  }

  void Record(uint32_t returnCode, Clock::time_point sent, Clock::time_point done) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(done - sent);
    std::lock_guard lock(mutex_);
    --inFlight_;
    if (returnCode != 0) ++failures_[returnCode];
    if (done <= windowEnd_) latencies_.push_back(static_cast<uint32_t>(micros.count()));
    changed_.notify_all();
  }

  // Waits (at most until the deadline) for the commands still in flight.
  bool Drain(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return inFlight_ == 0; });
  }

  void SetWindowEnd(Clock::time_point end) {
    std::lock_guard lock(mutex_);
    windowEnd_ = end;
  }

  std::vector<uint32_t> Latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }
  std::map<uint32_t, uint64_t> Failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint32_t limit_;
  uint32_t inFlight_ = 0;
  Clock::time_point windowEnd_ = Clock::time_point::max();
  std::vector<uint32_t> latencies_;
  std::map<uint32_t, uint64_t> failures_;
};

// One request; the node completes it on a library thread and then deletes it.
class LoadCommand final : public messaging::Command {
 public:
  LoadCommand(const Options& options, Tally& tally) : Command(options.command), tally_(tally) {
    SetDestination((options.address + "::" + protocol::kSvcMgrNodeName).c_str());
    const std::string param = options.base + std::string(1, '\0');
    AddRequestParamCopy(param.data(), static_cast<uint32_t>(param.size()));
    SetTimeout(options.timeoutMs);
  }
  void Completed() override { tally_.Record(ReturnCode(), sent_, Clock::now()); }

 private:
  Tally& tally_;
  const Clock::time_point sent_ = Clock::now();
};

void WaitUntilEpochMs(int64_t epochMs) {
  const auto target = std::chrono::system_clock::time_point(std::chrono::milliseconds(epochMs));
  const auto latest = std::chrono::system_clock::now() + std::chrono::seconds(60);
  std::this_thread::sleep_until(std::min(target, latest));
}

uint32_t Percentile(const std::vector<uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

void Report(const Options& options, std::vector<uint32_t> latencies,
            const std::map<uint32_t, uint64_t>& failures) {
  std::sort(latencies.begin(), latencies.end());
  uint64_t failed = 0;
  for (const auto& [code, count] : failures) {
    failed += count;
    const char* meaning = protocol::ReturnCodeText(code);
    if (meaning == nullptr) meaning = WtlipcReturnCodeText(code);
    std::printf("agent_load: %llu commands with rc 0x%X (%s)\n",
                static_cast<unsigned long long>(count), code, meaning ? meaning : "unknown");
  }
  const double rate = static_cast<double>(latencies.size()) / options.seconds;
  std::printf("agent_load: %s: %u in flight for %u s: %.0f commands/s, p50 %.2f ms, p99 %.2f ms\n",
              options.address.c_str(), options.inFlight, options.seconds, rate,
              Percentile(latencies, 0.5) / 1000.0, Percentile(latencies, 0.99) / 1000.0);
  std::printf(
      "pid=%d in_flight=%u seconds=%u completed=%zu failed=%llu per_second=%.1f p50_us=%u "
      "p90_us=%u p99_us=%u max_us=%u\n",
      static_cast<int>(getpid()), options.inFlight, options.seconds, latencies.size(),
      static_cast<unsigned long long>(failed), rate, Percentile(latencies, 0.5),
      Percentile(latencies, 0.9), Percentile(latencies, 0.99),
      latencies.empty() ? 0 : latencies.back());
}

int Run(const Options& options) {
  const std::string name = "AgentLoad" + std::to_string(getpid());
  auto client = std::make_unique<messaging::ServiceNode>(name.c_str(), 0);
  if (!client->IsRegistered()) {
    std::fprintf(stderr, "agent_load: the node cannot register (is a server running?)\n");
    return 2;
  }
  if (options.startAtEpochMs > 0) WaitUntilEpochMs(options.startAtEpochMs);
  Tally tally(options.inFlight);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(options.seconds);
  tally.SetWindowEnd(end);
  while (tally.AcquireSlot(end)) {
    client->Post(std::make_unique<LoadCommand>(options, tally), 0);
  }
  const bool drained =
      tally.Drain(Clock::now() + std::chrono::milliseconds(options.timeoutMs + 2000));
  // Releases what still waits (only when the drain timed out).
  client.reset();
  messaging::ServiceNode::Terminate();
  Report(options, tally.Latencies(), tally.Failures());
  if (!drained) std::fprintf(stderr, "agent_load: some commands never completed\n");
  return drained && tally.Failures().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  return Run(*options);
}
