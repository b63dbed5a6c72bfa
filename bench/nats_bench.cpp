// One synchronous Send round trip through the networked messaging library
// and a local nats-server to a responder in another process, beside a raw
// request/reply with the NATS C client alone (send-asap, to a plain
// responder in that same process), for a 70-byte command and a 64 KiB
// parameter. The raw requests carry as many bytes as the library's messages.
//
//   nats_bench [benchmark options]   starts a server and the responder
//   nats_bench --serve               the responder: nodes Echo, NetMgr and
//                                    SvcMgr through the library and the raw
//                                    subject bench.raw; until SIGTERM. Used
//                                    by run_nats_program.sh as well.
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "messaging/service_node.h"
#include "nats_server.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSmallMessageSize = 70;
constexpr uint32_t kLargeParamSize = 64 * 1024;
constexpr const char* kRawSubject = "bench.raw";
constexpr const char* kAsker = "BenchAsker";
constexpr const char* kEcho = "Echo";
constexpr uint32_t kSystemNameQuery = 26;

// ---------------------------------------------------------------- responder

class Responder : public messaging::ServiceNode {
 public:
  explicit Responder(const char* name) : ServiceNode(name, 0, Unregistered{}) {}

 protected:
  int HandleRequest(messaging::Command& request) override {
    request.SetReturnCode(0);
    if (request.Code() == kSystemNameQuery) {
      uint8_t param[12 + 5] = {};
      messaging::wire::Write32(param, 8, 12);
      std::memcpy(param + 12, "SYS1", 5);
      request.AddReplyParamCopy(param, sizeof param);
      return 1;
    }
    for (uint32_t i = 0; i < request.RequestCount(); ++i) {
      request.AddReplyParamCopy(request.RequestParam(i), request.RequestParamSize(i));
    }
    return 1;
  }
};

void EchoRaw(natsConnection* connection, natsSubscription*, natsMsg* message, void*) {
  natsConnection_Publish(connection, natsMsg_GetReply(message), natsMsg_GetData(message),
                         natsMsg_GetDataLength(message));
  natsMsg_Destroy(message);
}

natsConnection* ConnectAsap(const std::string& url) {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  natsOptions_Create(&options);
  natsOptions_SetURL(options, url.c_str());
  natsOptions_SetSendAsap(options, true);
  if (natsConnection_Connect(&connection, options) != NATS_OK) connection = nullptr;
  natsOptions_Destroy(options);
  return connection;
}

// Environment: WTLIPC_CONFIG for the library, BENCH_NATS_URL for the raw
// responder, BENCH_READY a file to create once everything listens.
int Serve() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const char* url = std::getenv("BENCH_NATS_URL");
  natsConnection* raw = ConnectAsap(url != nullptr ? url : "nats://127.0.0.1:4222");
  natsSubscription* subscription = nullptr;
  if (raw == nullptr ||
      natsConnection_Subscribe(&subscription, raw, kRawSubject, &EchoRaw, nullptr) != NATS_OK ||
      natsConnection_Flush(raw) != NATS_OK) {
    std::fprintf(stderr, "nats_bench: raw responder cannot connect\n");
    return 2;
  }
  messaging::Registered<Responder> echo(kEcho), netMgr("NetMgr"), svcMgr("SvcMgr");
  if (!echo.IsRegistered() || !netMgr.IsRegistered() || !svcMgr.IsRegistered()) {
    std::fprintf(stderr, "nats_bench: nodes cannot register\n");
    return 2;
  }
  if (const char* ready = std::getenv("BENCH_READY")) std::ofstream{ready};
  int signal = 0;
  sigwait(&stop, &signal);
  natsSubscription_Destroy(subscription);
  natsConnection_Destroy(raw);
  return 0;
}

// ---------------------------------------------------------------- benchmarks

struct BenchSetup {
  std::unique_ptr<testing_support::NatsServer> server;
  pid_t responder = -1;
  natsConnection* raw = nullptr;
  std::unique_ptr<messaging::ServiceNode> asker;
};

BenchSetup& Setup() {
  static BenchSetup setup;
  return setup;
}

bool StartResponder(BenchSetup& setup) {
  const fs::path ready = setup.server->Directory() / "ready";
  setenv("BENCH_NATS_URL", setup.server->Url().c_str(), 1);
  setenv("BENCH_READY", ready.c_str(), 1);
  setup.responder = fork();
  if (setup.responder == 0) {
    execl("/proc/self/exe", "nats_bench", "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(ready);
}

bool StartAll() {
  BenchSetup& setup = Setup();
  setup.server = std::make_unique<testing_support::NatsServer>();
  if (!setup.server->Running()) return false;
  const fs::path config = setup.server->Directory() / "wtlipc.toml";
  std::ofstream(config) << "servers = [\"" << setup.server->Url()
                        << "\"]\n[system]\nname = \"SYS1\"\naddresses = [\"TCP::sys1\"]\n"
                           "default_addresses = false\n";
  setenv("WTLIPC_CONFIG", config.c_str(), 1);
  if (!StartResponder(setup)) return false;
  setup.raw = ConnectAsap(setup.server->Url());
  setup.asker = std::make_unique<messaging::ServiceNode>(kAsker, 0);
  return setup.raw != nullptr && setup.asker->IsRegistered();
}

void StopAll() {
  BenchSetup& setup = Setup();
  setup.asker.reset();
  if (setup.raw != nullptr) natsConnection_Destroy(setup.raw);
  if (setup.responder > 0) {
    kill(setup.responder, SIGTERM);
    waitpid(setup.responder, nullptr, 0);
  }
  setup.server.reset();
}

// A command to Echo whose request message has `totalSize` bytes, or one
// parameter of `paramSize` bytes.
messaging::Command EchoCommand(uint32_t paramSize) {
  messaging::Command command(1);
  command.SetDestination(kEcho);
  const std::vector<uint8_t> param(paramSize, 0x5A);
  command.AddRequestParamCopy(param.data(), paramSize);
  command.SetTimeout(5000);
  return command;
}

// Bytes of a request message from the asker to Echo beyond its parameter.
uint32_t Overhead() {
  return messaging::kHeaderSize + static_cast<uint32_t>(std::strlen(kAsker)) + 1 +
         static_cast<uint32_t>(std::strlen(kEcho)) + 1 + 4;
}

uint32_t ParamSizeFor(uint32_t totalSize) { return totalSize - Overhead(); }
uint32_t MessageSize(uint32_t paramSize) { return paramSize + Overhead(); }

void LibrarySend(benchmark::State& state, uint32_t paramSize) {
  messaging::ServiceNode& asker = *Setup().asker;
  for (auto _ : state) {
    messaging::Command command = EchoCommand(paramSize);
    asker.Send(command);
    if (command.ReturnCode() != 0 || command.ReplyParamSize(0) != paramSize) {
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * MessageSize(paramSize));
}

void RawRequest(benchmark::State& state, uint32_t payloadSize) {
  const std::vector<char> payload(payloadSize, 'Z');
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, Setup().raw, kRawSubject, payload.data(),
                               static_cast<int>(payload.size()), 5000) != NATS_OK) {
      state.SkipWithError("no raw reply");
      break;
    }
    natsMsg_Destroy(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payloadSize);
}

void BM_LibrarySend70Bytes(benchmark::State& state) {
  LibrarySend(state, ParamSizeFor(kSmallMessageSize));
}
void BM_RawRequest70Bytes(benchmark::State& state) { RawRequest(state, kSmallMessageSize); }
void BM_LibrarySend64KiB(benchmark::State& state) { LibrarySend(state, kLargeParamSize); }
void BM_RawRequest64KiB(benchmark::State& state) {
  RawRequest(state, MessageSize(kLargeParamSize));
}

BENCHMARK(BM_LibrarySend70Bytes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawRequest70Bytes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LibrarySend64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawRequest64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve();
  benchmark::Initialize(&argc, argv);
  if (!StartAll()) {
    std::fprintf(stderr, "nats_bench: cannot start the server and the responder\n");
    StopAll();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopAll();
  return 0;
}
