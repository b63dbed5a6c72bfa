// Building and parsing messages, each beside a plain copy of the same number
// of bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "messaging/command.h"
#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "protocol/svcmgr.h"

namespace {

using messaging::Command;

// Times building and parsing a request message against a plain copy of equally many bytes, for a
// small stop command and for one with a 64 KiB parameter. Each benchmark first calls Bound, which
// loads the messaging library or skips the run, and then passes its command to BuildAndParse or
// that command's message size to PlainCopy. Both report bytes processed and message size, so their
// throughputs compare directly.
constexpr uint32_t kLargeParamSize = 64 * 1024;

Command StopCommand() {
  Command command(protocol::kCommandStop);
  command.SetDestination("TCP::sys1::SvcMgr");
  command.SetSource("SvcDownBatch");
  // The length 3 counts the two characters of "B1" and its terminating NUL.
  command.AddRequestParamCopy("B1", 3);
  return command;
}

Command LargeCommand() {
  Command command(protocol::kCommandStop);
  command.SetDestination("TCP::sys1::SvcMgr");
  command.SetSource("SvcDownBatch");
  const std::vector<uint8_t> param(kLargeParamSize, 0x5A);
  command.AddRequestParamCopy(param.data(), kLargeParamSize);
  return command;
}

uint32_t MessageSize(Command command) {
  void* message = command.BuildRequest();
  // The size has to be read before the block is freed, because the header lies inside it.
  const uint32_t size = messaging::MessageHeader::Read(message).totalSize;
  messaging::IpcFreeMessage(message);
  return size;
}

// On false the run is already marked as skipped, and the caller must return without entering its
// timing loop.
bool Bound(benchmark::State& state) {
  if (messaging::LoadIpcLibrary() != 0) return true;
  state.SkipWithError("messaging library not found beside the benchmark");
  return false;
}

void BuildAndParse(benchmark::State& state, Command& command) {
  // One receiver serves all iterations, so its construction stays outside the timing.
  Command receiver(0);
  uint32_t size = 0;
  for (auto _ : state) {
    void* message = command.BuildRequest();
    const bool parsed = receiver.ParseRequest(message);
    benchmark::DoNotOptimize(parsed);
    size = messaging::MessageHeader::Read(message).totalSize;
    messaging::IpcFreeMessage(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["message_bytes"] = size;
}

void PlainCopy(benchmark::State& state, uint32_t size) {
  std::vector<uint8_t> from(size, 0x5A);
  std::vector<uint8_t> to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy as a
    // dead store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["message_bytes"] = size;
}

void BM_StopCommandBuildParse(benchmark::State& state) {
  if (!Bound(state)) return;
  Command command = StopCommand();
  BuildAndParse(state, command);
}

// The same with message blocks straight from malloc: what the library's own
// bookkeeping of its blocks adds shows as the difference.
void* TALVEN_WINAPI MallocMessage(uint32_t size) { return std::malloc(size); }
void TALVEN_WINAPI FreeMallocMessage(void* message) { std::free(message); }

void BM_StopCommandBuildParseMallocBlocks(benchmark::State& state) {
  if (!Bound(state)) return;
  messaging::IpcEntryTable& table = messaging::Ipc();
  // Both entries are swapped as a pair, since a block from malloc must go back through free.
  const auto allocate = std::exchange(table.AllocateMessage, &MallocMessage);
  const auto free = std::exchange(table.FreeMessage, &FreeMallocMessage);
  Command command = StopCommand();
  BuildAndParse(state, command);
  // The table outlives this benchmark, so the saved entries go back for those that run later.
  table.AllocateMessage = allocate;
  table.FreeMessage = free;
}

void BM_StopCommandPlainCopy(benchmark::State& state) {
  if (!Bound(state)) return;
  // The size is that of the whole built message, not just the parameter, and is found before
  // timing starts.
  PlainCopy(state, MessageSize(StopCommand()));
}

void BM_Param64KiBBuildParse(benchmark::State& state) {
  if (!Bound(state)) return;
  Command command = LargeCommand();
  BuildAndParse(state, command);
}

void BM_Param64KiBPlainCopy(benchmark::State& state) {
  if (!Bound(state)) return;
  PlainCopy(state, MessageSize(LargeCommand()));
}

BENCHMARK(BM_StopCommandBuildParse);
BENCHMARK(BM_StopCommandBuildParseMallocBlocks);
BENCHMARK(BM_StopCommandPlainCopy);
BENCHMARK(BM_Param64KiBBuildParse);
BENCHMARK(BM_Param64KiBPlainCopy);

}  // namespace

BENCHMARK_MAIN();
