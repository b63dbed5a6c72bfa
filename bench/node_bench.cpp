// One synchronous Send answered at once from the library's own thread, beside
// the floor for waking a thread and being woken back: a bare ping-pong
// between two threads through a mutex and a condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ipclib/scriptable_control.h"
#include "messaging/command.h"
#include "messaging/service_node.h"
#include "protocol/svcmgr.h"

namespace {

// The two counters are the whole protocol: unequal means a ping is waiting, equal means it was
// answered. One condition variable serves both directions because the two threads wait for
// opposite conditions.
void BM_MutexCondvarPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t sent = 0;
  uint64_t answered = 0;
  bool stop = false;
  std::thread partner([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || sent != answered; });
      if (stop) return;
      // On the first round sent is 1 and answered 0, so the partner wakes and copies 1, which ends
      // the timed thread's wait.
      answered = sent;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    ++sent;
    changed.notify_all();
    // Waiting releases the mutex, without which the partner could not answer.
    changed.wait(lock, [&] { return answered == sent; });
  }
  {
    // Setting stop under the mutex keeps it from falling between the partner's check and its
    // sleep, where the notification would be lost and join would hang.
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  partner.join();
  state.SetItemsProcessed(state.iterations());
}
// Wall time counts here, since CPU time of the timed thread would miss its sleep.
BENCHMARK(BM_MutexCondvarPingPong)->UseRealTime();

void BM_SyncSendRepliedByLibraryThread(benchmark::State& state) {
  ScriptableReset();
  ScriptableSetRecording(0);
  ScriptableAutoReply config{};
  config.delivery = SCRIPTABLE_ON_LIBRARY_THREAD;
  ScriptableSetAutoReply(&config);
  {
    // The inner scope destroys command and node before the final ScriptableReset.
    messaging::ServiceNode node("BenchNode", 0);
    if (!node.IsRegistered()) {
      state.SkipWithError("node not registered");
      return;
    }
    messaging::Command command(protocol::kCommandStop);
    command.SetDestination("TCP::sys1::SvcMgr");
    // Size 3 includes the terminating null.
    command.AddRequestParamCopy("B1", 3);
    for (auto _ : state) {
      node.Send(command);
      if (command.ReturnCode() != 0) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
    ScriptableWaitIdle(10000);
  }
  ScriptableReset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncSendRepliedByLibraryThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
