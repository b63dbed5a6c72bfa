#!/usr/bin/env bash
# How the agent holds up under a flood: one agent with one process base
# ("web") behind a private nats-server, real svcup/svcdown commands (signed
# by the operator's key) timed before, during each flood and once the
# agent's request tables have expired after it, with its resident memory
# sampled all along. The floods, each followed by a settling time:
#   names         COUNT "NetMgr" name queries
#   malformed     COUNT malformed requests
#   large         LARGE_COUNT status requests with a 1 MiB parameter, unsigned
#   large-forged  the same under the observer's key with a bad signature
#   lockout       LOCKOUT_COUNT status requests signed by the observer (which
#                 the rules allow), each asking for its nonce to be kept 1 h
# Prints per flood the memory (idle before it, peak, final after it) and the
# real commands' latency beside their aims; asserts nothing.
# Usage: bench/flood.sh [build directory, default build/bench]
# Environment: CASES (the floods, in order; default all of the above), COUNT
# (100000), LARGE_COUNT (3000), LOCKOUT_COUNT (265000), RATE (per second, or
# "none"), SOURCES (requester names the names/malformed floods use, 1),
# SETTLE (seconds waited after each flood, 20), NO_BUILD=1 (run the build
# directory's programs as they are, e.g. one kept from an earlier commit).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/nats-server.sh
source scripts/lib/agent.sh
build=${1:-build/bench}
cases=${CASES:-names malformed large large-forged lockout}
count=${COUNT:-100000}
large_count=${LARGE_COUNT:-3000}
lockout_count=${LOCKOUT_COUNT:-265000}
rate=${RATE:-none}
sources=${SOURCES:-1}
settle=${SETTLE:-20}
commands=5
if [ "${NO_BUILD:-}" != 1 ]; then
  scripts/install-deps.sh build demo bench
  if [ ! -f "$build/build.ninja" ]; then cmake --preset bench -B "$build" >/dev/null; fi
  cmake --build "$build" --target svcdown svcup svcagentd wtlipc32_nats agent_flood talven-keygen \
    >/dev/null
fi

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
# Room for a request with a 1 MiB parameter (the default is 1 MB in all).
mkdir -p "$work/nats"
echo "max_payload: 2MB" >"$work/nats/server.conf"
start_private_nats_server "$work/nats" "$work/nats/server.conf" ||
  { cat "$work/nats/log" >&2; echo "nats-server did not start" >&2; exit 1; }
url=$nats_url

# The agent's key, the operator's (every command) and the observer's (the
# state of every base, by the rules).
mkdir -p "$work/keys"
agent_line=$("$build/bin/talven-keygen" "$work/keys/agent.key" svcagent)
for who in operator observer; do
  "$build/bin/talven-keygen" "$work/keys/$who.key" "$who" >>"$work/keys/authorized_keys"
done
echo "SYS1,TCP::sys1 ${agent_line% *}" >"$work/keys/known_systems"
chmod 644 "$work/keys/authorized_keys" "$work/keys/known_systems"
agent_extra="[messaging.signing]
key_file = \"$work/keys/agent.key\"
authorized_keys = \"$work/keys/authorized_keys\"
[[authorization.rule]]
who = [\"operator\"]
commands = [\"*\"]
bases = [\"*\"]
[[authorization.rule]]
who = [\"*\"]
commands = [\"status\"]
bases = [\"*\"]"
tools_extra="[signing]
key_file = \"$work/keys/operator.key\"
known_systems = \"$work/keys/known_systems\""
start_private_agent "$work" "$build" "$url" SYS1 web sleep 3600
# Past the agent's first second (clock_skew_ms), in which it refuses signed
# commands as signed before its start.
sleep 1.2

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
  local options=(--kind "$kind" --count "$count" --sources "$sources")
  case $kind in
    large) options=(--kind large --count "$large_count") ;;
    large-forged)
      options=(--kind large --count "$large_count" --key-file "$work/keys/observer.key"
        --bad-signature) ;;
    lockout)
      options=(--kind status --count "$lockout_count" --key-file "$work/keys/observer.key"
        --timeout-ms 3600000) ;;
  esac
  "$build/bin/agent_flood" --server "$url" --system SYS1 --rate-limit "$rate" "${options[@]}" \
    >"$work/flood.$kind" 2>&1 &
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

# The memory around each flood: "kind idle_kb peak_kb final_kb".
run_case() {
  local kind=$1 idle final from to peak
  idle=$(rss_kb VmRSS)
  from=$(date +%s%N)
  flood "$kind"
  echo "waiting ${settle} s for the agent's request tables to expire" >&2
  # In the background, so that an interrupt does not wait for it.
  sleep "$settle" &
  settle_pid=$!
  wait "$settle_pid"
  settle_pid=
  measure "$kind:after"
  final=$(rss_kb VmRSS)
  to=$(date +%s%N)
  peak=$(awk -v from="$from" -v to="$to" '$1 >= from && $1 <= to && $2 > max {max = $2}
    END {print max + 0}' "$work/rss")
  echo "$kind $idle $peak $final" >>"$work/memory"
}

rss_start=$(rss_kb VmRSS)
# The base runs, and the tools work, before anything is timed.
(cd "$work" && ./svcup /N:TCP::sys1 /BASE:web /BATCH) ||
  { echo "svcup failed with $?" >&2; cat "$work/agent.err" >&2; exit 1; }
measure before
for kind in $cases; do run_case "$kind"; done
rss_final=$(rss_kb VmRSS)
rss_peak=$(rss_kb VmHWM)
stop_and_wait "$sampler_pid"
sampler_pid=

# One phase's line: runs, median and max ms, and each run in order.
phase_line() {
  awk -v phase="$1" '$1 == phase {print $2 / 1000, $3, $4, $5}' "$work/latency" >"$work/phase"
  [ -s "$work/phase" ] || return 0
  stats=$(sort -n "$work/phase" | awk '{ms[NR] = $1} END {
    printf "%4d %10.1f %10.1f", NR, NR % 2 ? ms[(NR + 1) / 2] : (ms[NR / 2] + ms[NR / 2 + 1]) / 2, ms[NR]}')
  each=$(awk '{printf " %s:%.1f/%d%s", substr($3, 4), $1, $2, $4}' "$work/phase")
  printf '%-20s %s %s\n' "$1" "$stats" "$each"
}

echo
echo "agent RSS: start $(mb "$rss_start") MB, peak (VmHWM) $(mb "$rss_peak") MB," \
  "final $(mb "$rss_final") MB"
echo
echo "memory per flood (aim: final within 10 MB of idle before it):"
printf '%-14s %8s %8s %8s %8s  %s\n' flood idle_MB peak_MB final_MB growth aim
while read -r kind idle peak final; do
  growth=$(awk -v a="$final" -v b="$idle" 'BEGIN {printf "%.1f", (a - b) / 1024}')
  verdict=$(awk -v g="$growth" 'BEGIN {print g <= 10 ? "met" : "MISSED"}')
  printf '%-14s %8s %8s %8s %8s  %s\n' "$kind" "$(mb "$idle")" "$(mb "$peak")" "$(mb "$final")" \
    "$growth" "$verdict"
done <"$work/memory"
echo
echo "real commands (aim: under 1000 ms during a flood, exit 0 after it):"
printf '%-20s %4s %10s %10s  %s\n' phase runs median_ms max_ms "each in order (tool:ms/exit)"
phase_line before
for kind in $cases; do
  for phase in "$kind" "$kind:ended" "$kind:after"; do phase_line "$phase"; done
done
echo "(phase:ended: the command began after that flood's client had ended;"
echo " phase:after: once the agent's tables had expired after it;"
echo " /unnamed: the tool's system-name query to NetMgr went unanswered)"
echo
for kind in $cases; do echo "flood $kind: $(tail -1 "$work/flood.$kind")"; done
echo "nats-server: $(grep -c "Slow Consumer" "$work/nats/log" || true) slow-consumer reports"
echo
echo "agent summary lines:"
grep -E "NetMgr: busy|audit repeated|messaging: dropped" "$work/agent.err" | head -40 || true
