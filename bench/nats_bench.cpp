// One synchronous Send round trip through the networked messaging library
// and a local nats-server to a responder in another process, unsigned and
// signed (both ends with a key: the request signed and checked against the
// answering side's authorized keys, the reply signed and checked against
// the asker's known systems), beside a raw request/reply with the NATS C
// client alone (send-asap, to a plain responder in that same process), for
// a 70-byte command and a 64 KiB parameter. The raw requests carry as many
// bytes as the library's messages.
//
//   nats_bench [benchmark options]   starts a server and both responders
//   nats_bench --serve               the responder: nodes Echo, NetMgr and
//                                    SvcMgr through the library and the raw
//                                    subject bench.raw; until SIGTERM. Used
//                                    by run_nats_program.sh as well.
//   nats_bench --serve --signed      the same nodes without the raw subject;
//                                    Echo refuses a request its library did
//                                    not verify.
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

#include "messaging/ipc_abi.h"
#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "messaging/service_node.h"
#include "nats_server.h"
#include "protocol/netmgr.h"
#include "signing/signing.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSmallMessageSize = 70;
constexpr uint32_t kLargeParamSize = 64 * 1024;
constexpr const char* kRawSubject = "bench.raw";
constexpr const char* kAsker = "BenchAsker";
constexpr const char* kEcho = "Echo";
// The signed pair lives on a system of its own, so that its Echo never
// answers the unsigned asker; its name is as long as the other's.
constexpr const char* kSignedSystem = "SYS2";
constexpr const char* kAskerKeyName = "bench-asker";
// Echo's answer to a request its library did not verify.
constexpr int kNotVerified = 77;

// ---------------------------------------------------------------- responder

// Who signed a request: asked by both responders, as the agent asks for
// every command, so that the two answering sides differ only in signing.
WtlipcRequestSignerFn RequestSignerEntry() { return messaging::Ipc().WtlipcRequestSigner; }

// Set in the responder for signed requests.
bool requireVerified = false;

class Responder : public messaging::ServiceNode {
 public:
  explicit Responder(const char* name) : ServiceNode(name, 0, Unregistered{}) {}

 protected:
  int HandleRequest(messaging::Command& request) override {
    static const WtlipcRequestSignerFn signer = RequestSignerEntry();
    char name[128] = {};
    const uint32_t status = signer != nullptr ? signer(request.MessageId(), name, sizeof name) : 1;
    if (requireVerified && status != WTLIPC_SIGNER_VERIFIED) {
      request.SetReturnCode(kNotVerified);
      return 1;
    }
    request.SetReturnCode(0);
    if (request.Code() == protocol::kQuerySystemName) {
      const std::string param = protocol::EncodeNameReply(protocol::NameSource::ThisSystem, "SYS1");
      request.AddReplyParamCopy(param.data(), static_cast<uint32_t>(param.size()));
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
// `signedOnly`: no raw responder, and Echo answers verified requests only.
int Serve(bool signedOnly) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  requireVerified = signedOnly;
  natsConnection* raw = nullptr;
  natsSubscription* subscription = nullptr;
  if (!signedOnly) {
    const char* url = std::getenv("BENCH_NATS_URL");
    raw = ConnectAsap(url != nullptr ? url : "nats://127.0.0.1:4222");
    if (raw == nullptr ||
        natsConnection_Subscribe(&subscription, raw, kRawSubject, &EchoRaw, nullptr) != NATS_OK ||
        natsConnection_Flush(raw) != NATS_OK) {
      std::fprintf(stderr, "nats_bench: raw responder cannot connect\n");
      return 2;
    }
  }
  messaging::Registered<Responder> echo(kEcho), netMgr("NetMgr"), svcMgr("SvcMgr");
  if (!echo.IsRegistered() || !netMgr.IsRegistered() || !svcMgr.IsRegistered()) {
    std::fprintf(stderr, "nats_bench: nodes cannot register\n");
    return 2;
  }
  if (const char* ready = std::getenv("BENCH_READY")) std::ofstream{ready};
  int signal = 0;
  sigwait(&stop, &signal);
  if (subscription != nullptr) natsSubscription_Destroy(subscription);
  if (raw != nullptr) natsConnection_Destroy(raw);
  return 0;
}

// ---------------------------------------------------------------- benchmarks

enum class Mode { Unsigned, Signed };

struct BenchSetup {
  std::unique_ptr<testing_support::NatsServer> server;
  pid_t responder = -1;
  pid_t signedResponder = -1;
  natsConnection* raw = nullptr;
  fs::path askerConfig[2];  // by Mode
  std::unique_ptr<messaging::ServiceNode> asker;
  Mode askerMode = Mode::Unsigned;
};

BenchSetup& Setup() {
  static BenchSetup setup;
  return setup;
}

// A responder under the configuration `config`; false unless it got ready.
bool StartResponder(BenchSetup& setup, const fs::path& config, bool signedOnly, pid_t& pid) {
  const fs::path ready = setup.server->Directory() / (signedOnly ? "ready-signed" : "ready");
  setenv("WTLIPC_CONFIG", config.c_str(), 1);
  setenv("BENCH_NATS_URL", setup.server->Url().c_str(), 1);
  setenv("BENCH_READY", ready.c_str(), 1);
  pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "nats_bench", "--serve", signedOnly ? "--signed" : nullptr,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(ready);
}

// A configuration file for the system `name` at TCP::`host`, with
// `signingTable` after it (nothing when empty).
fs::path WriteConfig(const BenchSetup& setup, const std::string& file, const std::string& name,
                     const std::string& host, const std::string& signingTable) {
  const fs::path config = setup.server->Directory() / file;
  std::ofstream(config) << "servers = [\"" << setup.server->Url() << "\"]\n[system]\nname = \""
                        << name << "\"\naddresses = [\"TCP::" << host
                        << "\"]\ndefault_addresses = false\n"
                        << signingTable;
  return config;
}

// A key pair of each end, made now; the answering side's configuration
// names the asker's key, the asker's the answering system's.
bool WriteSignedConfigs(BenchSetup& setup, fs::path& responderConfig) {
  const fs::path directory = setup.server->Directory();
  const std::unique_ptr<signing::PrivateKey> askerKey = signing::PrivateKey::Generate();
  const std::unique_ptr<signing::PrivateKey> responderKey = signing::PrivateKey::Generate();
  if (!askerKey || !responderKey) return false;
  const fs::path askerKeyFile = directory / "asker.key";
  const fs::path responderKeyFile = directory / "responder.key";
  for (const auto& [path, key] : {std::pair{&askerKeyFile, askerKey.get()},
                                  std::pair{&responderKeyFile, responderKey.get()}}) {
    if (const std::string problem = signing::WritePrivateKeyFile(path->string(), *key);
        !problem.empty()) {
      std::fprintf(stderr, "nats_bench: %s\n", problem.c_str());
      return false;
    }
  }
  const fs::path authorizedKeys = directory / "authorized_keys";
  const fs::path knownSystems = directory / "known_systems";
  std::ofstream(authorizedKeys) << signing::PublicKeyLine(askerKey->Public(), kAskerKeyName)
                                << "\n";
  std::ofstream(knownSystems) << kSignedSystem << " ed25519 "
                              << signing::Hex(responderKey->Public()) << "\n";
  // Lists of trusted keys that others may change are refused, whatever the umask.
  for (const fs::path& list : {authorizedKeys, knownSystems}) {
    fs::permissions(list, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  responderConfig = WriteConfig(setup, "responder-signed.toml", kSignedSystem, "sys2",
                                "[signing]\nkey_file = \"" + responderKeyFile.string() +
                                    "\"\nauthorized_keys = \"" + authorizedKeys.string() + "\"\n");
  setup.askerConfig[static_cast<int>(Mode::Signed)] =
      WriteConfig(setup, "asker-signed.toml", kSignedSystem, "sys2",
                  "[signing]\nkey_file = \"" + askerKeyFile.string() + "\"\nknown_systems = \"" +
                      knownSystems.string() + "\"\n");
  return true;
}

// The asker under the configuration of `mode`; null when it cannot register.
// The library reads its configuration when it starts: a switch stops it,
// and the asker's next registration starts it again under the other file.
messaging::ServiceNode* Asker(Mode mode) {
  BenchSetup& setup = Setup();
  if (setup.asker && setup.askerMode != mode) {
    setup.asker.reset();
    if (messaging::Ipc().TermApplication != nullptr) messaging::Ipc().TermApplication();
  }
  if (!setup.asker) {
    setenv("WTLIPC_CONFIG", setup.askerConfig[static_cast<int>(mode)].c_str(), 1);
    setup.asker = std::make_unique<messaging::ServiceNode>(kAsker, 0);
    setup.askerMode = mode;
  }
  return setup.asker->IsRegistered() ? setup.asker.get() : nullptr;
}

bool StartAll() {
  BenchSetup& setup = Setup();
  setup.server = std::make_unique<testing_support::NatsServer>();
  if (!setup.server->Running()) return false;
  const fs::path config = WriteConfig(setup, "wtlipc.toml", "SYS1", "sys1", "");
  setup.askerConfig[static_cast<int>(Mode::Unsigned)] = config;
  fs::path signedConfig;
  if (!WriteSignedConfigs(setup, signedConfig)) return false;
  if (!StartResponder(setup, config, false, setup.responder) ||
      !StartResponder(setup, signedConfig, true, setup.signedResponder)) {
    return false;
  }
  // The signed responder refuses what was signed before it started, allowing
  // for the clocks (1 s by default).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  setup.raw = ConnectAsap(setup.server->Url());
  return setup.raw != nullptr && Asker(Mode::Unsigned) != nullptr;
}

void StopAll() {
  BenchSetup& setup = Setup();
  setup.asker.reset();
  if (setup.raw != nullptr) natsConnection_Destroy(setup.raw);
  for (const pid_t pid : {setup.responder, setup.signedResponder}) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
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

void LibrarySend(benchmark::State& state, uint32_t paramSize, Mode mode = Mode::Unsigned) {
  messaging::ServiceNode* asker = Asker(mode);
  if (asker == nullptr) {
    state.SkipWithError("the asker cannot register");
    return;
  }
  for (auto _ : state) {
    messaging::Command command = EchoCommand(paramSize);
    asker->Send(command);
    if (command.ReturnCode() == kNotVerified) {
      state.SkipWithError("request not verified by the answering side");
      break;
    }
    if (command.ReturnCode() != 0 || command.ReplyParamSize(0) != paramSize) {
      state.SkipWithError("no echo (or the reply not verified)");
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
void BM_LibrarySignedSend70Bytes(benchmark::State& state) {
  LibrarySend(state, ParamSizeFor(kSmallMessageSize), Mode::Signed);
}
void BM_RawRequest70Bytes(benchmark::State& state) { RawRequest(state, kSmallMessageSize); }
void BM_LibrarySend64KiB(benchmark::State& state) { LibrarySend(state, kLargeParamSize); }
void BM_LibrarySignedSend64KiB(benchmark::State& state) {
  LibrarySend(state, kLargeParamSize, Mode::Signed);
}
void BM_RawRequest64KiB(benchmark::State& state) {
  RawRequest(state, MessageSize(kLargeParamSize));
}

BENCHMARK(BM_LibrarySend70Bytes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LibrarySignedSend70Bytes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawRequest70Bytes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LibrarySend64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LibrarySignedSend64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawRequest64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    return Serve(argc > 2 && std::strcmp(argv[2], "--signed") == 0);
  }
  benchmark::Initialize(&argc, argv);
  if (!StartAll()) {
    std::fprintf(stderr, "nats_bench: cannot start the server and the responders\n");
    StopAll();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopAll();
  return 0;
}
