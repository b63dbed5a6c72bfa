// The cost metrics add to one command of the agent: its audit record told to
// the metrics through the audit sink (counter, histogram bucket, sum), from
// one thread and from several at once; and one scrape's rendering.
#include <benchmark/benchmark.h>

#include "daemon/audit.h"
#include "daemon/metrics.h"

namespace {

agent::AuditEntry Entry() {
  agent::AuditEntry entry;
  entry.requester = "TCP::station::SvcUpBatch";
  entry.command = "start";
  entry.base = "web";
  entry.returnCode = 0;
  entry.durationMs = 3;
  return entry;
}

agent::Metrics metrics;

void BM_CommandCounted(benchmark::State& state) {
  if (state.thread_index() == 0) agent::SetAuditSink(&metrics);
  const agent::AuditEntry entry = Entry();
  for (auto _ : state) agent::NoteAudit(entry);
  if (state.thread_index() == 0) agent::SetAuditSink(nullptr);
}
BENCHMARK(BM_CommandCounted)->Threads(1)->Threads(2)->UseRealTime();

void BM_Scrape100Bases(benchmark::State& state) {
  agent::AgentSample sample;
  for (int i = 0; i < 100; ++i) {
    agent::BaseSample base;
    base.name = "base" + std::to_string(i);
    base.status = agent::BaseStatus{};
    sample.bases.push_back(base);
  }
  for (auto _ : state) benchmark::DoNotOptimize(metrics.Render(sample));
}
BENCHMARK(BM_Scrape100Bases);

}  // namespace

BENCHMARK_MAIN();
