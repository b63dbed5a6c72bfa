#!/usr/bin/env bash
# How the agent holds up under a flood: one agent with one process base
# ("web") behind a private nats-server, real svcup/svcdown commands timed
# before, during a flood of name queries, during a flood of malformed
# requests and once the agent's request tables have expired, with its
# resident memory sampled all along. Prints a table; asserts nothing.
# Usage: bench/flood.sh [build directory, default build/bench]
# Environment: COUNT (messages per flood, 100000), RATE (per second, or
# "none"), SOURCES (requester names the flood uses, 1), SETTLE (seconds
# waited after the floods, 20).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/nats-server.sh
source scripts/lib/agent.sh
build=${1:-build/bench}
count=${COUNT:-100000}
rate=${RATE:-none}
sources=${SOURCES:-1}
settle=${SETTLE:-20}
commands=5
scripts/install-deps.sh build demo bench
if [ ! -f "$build/build.ninja" ]; then cmake --preset bench -B "$build" >/dev/null; fi
cmake --build "$build" --target svcdown svcup svcagentd wtlipc32_nats agent_flood >/dev/null

work=$(mktemp -d)
nats_pid=
agent_pid=
flood_pid=
sampler_pid=
settle_pid=
tool_pid=
# The base's processes: the agent leaves them running when it stops. Its
# children, and the pids in its state files that still run the base's
# command (should the agent be gone already).
stop_base() {
  local pids pid
  [ -n "$agent_pid" ] || return 0
  pids=$(pgrep -P "$agent_pid" || true)
  for pid in $(awk '$1 !~ /^#/ {print $2}' "$work"/state/* 2>/dev/null || true); do
    [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" = "sleep 3600 " ] && pids+=" $pid"
  done
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  return 0
}
cleanup() {
  set +e
  stop_and_wait "$tool_pid" "$flood_pid" "$sampler_pid" "$settle_pid"
  stop_base
  stop_and_wait "$agent_pid" "$nats_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


cp "$build/bin/svcdown" "$build/bin/svcup" "$build/bin/libwtlipc32.so" "$work"
start_private_nats_server "$work/nats" ||
  { cat "$work/nats/log" >&2; echo "nats-server did not start" >&2; exit 1; }
url=$nats_url

start_private_agent "$work" "$build" "$url" SYS1 web sleep 3600

rss_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$agent_pid/status" 2>/dev/null || echo 0; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }

# RSS every 0.2 s while the benchmark runs, at most 10 minutes.
(for _ in $(seq 3000); do
  rss=$(rss_kb VmRSS)
  if [ -z "$rss" ] || [ "$rss" = 0 ]; then break; fi
  echo "$(date +%s%N) $rss"
  sleep 0.2
done) >"$work/rss" &
sampler_pid=$!

# One tool run, timed: appends "phase us exit tool [/unnamed]" to the
# latency file. The tools alternate so that each one does real work: up
# starts the stopped base, down stops the running one.
next_tool=svcdown
run_tool() {
  local phase=$1 start end rc=0 name
  rm -f "$work/SYSNAME.OUT"
  start=$(date +%s%N)
  # In the background, so that an interrupt does not wait for it.
  (cd "$work" && exec timeout 30 "./$next_tool" /N:TCP::sys1 /BASE:web /BATCH) &
  tool_pid=$!
  wait "$tool_pid" || rc=$?
  tool_pid=
  end=$(date +%s%N)
  # A tool that succeeds writes the system name; the address instead when
  # its name query went unanswered.
  name=$(cat "$work/SYSNAME.OUT" 2>/dev/null || true)
  if [ "$rc" = 0 ] && [ "$name" != SYS1 ]; then name=/unnamed; else name=; fi
  echo "$phase $(((end - start) / 1000)) $rc $next_tool $name" >>"$work/latency"
  if [ "$next_tool" = svcdown ]; then next_tool=svcup; else next_tool=svcdown; fi
}
# Commands spaced 0.2 s apart.
measure() {
  for _ in $(seq "$commands"); do
    run_tool "$1"
    sleep 0.2
  done
}

# A flood in the background with the commands timed meanwhile; each command
# records whether the flood was still running when it began.
flood() {
  local kind=$1
  "$build/bin/agent_flood" --server "$url" --system SYS1 --kind "$kind" --count "$count" \
    --rate-limit "$rate" --sources "$sources" >"$work/flood.$kind" 2>&1 &
  flood_pid=$!
  sleep 0.2
  for _ in $(seq "$commands"); do
    if kill -0 "$flood_pid" 2>/dev/null; then run_tool "$kind"; else run_tool "$kind:ended"; fi
    sleep 0.2
  done
  local rc=0
  wait "$flood_pid" || rc=$?
  flood_pid=
  [ "$rc" = 0 ] || { echo "agent_flood --kind $kind failed with $rc:" >&2; cat "$work/flood.$kind" >&2; }
  kill -0 "$agent_pid" 2>/dev/null ||
    { echo "the agent is gone after the $kind flood:" >&2; tail -20 "$work/agent.err" >&2; exit 1; }
}

rss_start=$(rss_kb VmRSS)
# The base runs, and the tools work, before anything is timed.
(cd "$work" && ./svcup /N:TCP::sys1 /BASE:web /BATCH) ||
  { echo "svcup failed with $?" >&2; cat "$work/agent.err" >&2; exit 1; }
measure before
flood names
flood malformed
echo "waiting ${settle} s for the agent's request tables to expire" >&2
# In the background, so that an interrupt does not wait for it.
sleep "$settle" &
settle_pid=$!
wait "$settle_pid"
settle_pid=
measure after
rss_final=$(rss_kb VmRSS)
rss_peak=$(rss_kb VmHWM)
stop_and_wait "$sampler_pid"
sampler_pid=
rss_sampled=$(awk '$2 > max {max = $2} END {print max + 0}' "$work/rss")

echo
echo "agent RSS: start $(mb "$rss_start") MB, peak (VmHWM) $(mb "$rss_peak") MB," \
  "highest sample $(mb "$rss_sampled") MB, final $(mb "$rss_final") MB"
echo
printf '%-16s %4s %10s %10s  %s\n' phase runs median_ms max_ms "each in order (tool:ms/exit)"
for phase in before names names:ended malformed malformed:ended after; do
  awk -v phase="$phase" '$1 == phase {print $2 / 1000, $3, $4, $5}' "$work/latency" >"$work/phase"
  [ -s "$work/phase" ] || continue
  stats=$(sort -n "$work/phase" | awk '{ms[NR] = $1} END {
    printf "%4d %10.1f %10.1f", NR, NR % 2 ? ms[(NR + 1) / 2] : (ms[NR / 2] + ms[NR / 2 + 1]) / 2, ms[NR]}')
  each=$(awk '{printf " %s:%.1f/%d%s", substr($3, 4), $1, $2, $4}' "$work/phase")
  printf '%-16s %s %s\n' "$phase" "$stats" "$each"
done
echo "(phase:ended: the command began after that flood's client had ended;"
echo " /unnamed: the tool's system-name query to NetMgr went unanswered)"
echo
for kind in names malformed; do echo "flood $kind: $(tail -1 "$work/flood.$kind")"; done
echo "nats-server: $(grep -c "Slow Consumer" "$work/nats/log" || true) slow-consumer reports"
echo
echo "agent summary lines:"
grep -E "NetMgr: busy|audit repeated|messaging: dropped" "$work/agent.err" | head -40 || true
