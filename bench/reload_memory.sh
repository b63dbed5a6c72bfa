#!/usr/bin/env bash
# The agent's memory across reloads of many bases: a private agent beside a
# private nats-server, reloaded with 1,000 bases that are all new each time
# (every base of the reload before removed), then with the same bases
# changed. Prints VmRSS after the start and after each reload.
# Usage: bench/reload_memory.sh [build directory, default build/bench] [reloads, default 6]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/nats-server.sh
source scripts/lib/agent.sh
build=${1:-build/bench}
reloads=${2:-6}
bases=1000
if [ ! -x "$build/bin/svcagentd" ]; then
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" --target svcagentd wtlipc32_nats >/dev/null
fi

work=$(mktemp -d)
nats_pid=
agent_pid=
cleanup() {
  set +e
  stop_and_wait "$agent_pid" "$nats_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_private_nats_server "$work/nats" ||
  { cat "$work/nats/log" >&2; echo "nats-server did not start" >&2; exit 1; }
start_private_agent "$work" "$build" "$nats_url" BENCH IDLE sleep 86400
head -n "$(grep -n '^\[\[base\]\]' "$work/svcagent.toml" | head -1 | cut -d: -f1)" \
  "$work/svcagent.toml" | head -n -1 >"$work/head.toml"

rss() { awk '/^VmRSS/ { print $2 / 1024 " MB" }' "/proc/$agent_pid/status"; }
# write_bases PREFIX STOP_TIMEOUT_MS
write_bases() {
  {
    cat "$work/head.toml"
    for i in $(seq "$bases"); do
      printf '[[base]]\nname = "%s%d"\nbackend = "process"\n' "$1" "$i"
      printf '[[base.process]]\ncommand = ["/bin/sleep", "60"]\nstop_timeout_ms = %d\n' "$2"
    done
  } >"$work/svcagent.toml"
}
reload() {
  local before
  before=$(grep -c "reloaded:" "$work/agent.err" || true)
  kill -HUP "$agent_pid"
  for _ in $(seq 600); do
    [ "$(grep -c "reloaded:" "$work/agent.err" || true)" -gt "$before" ] && return 0
    grep -q "reload refused" "$work/agent.err" && { cat "$work/agent.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "the reload did not finish" >&2
  exit 1
}

echo "after the start (1 base): $(rss)"
for round in $(seq "$reloads"); do
  write_bases "r${round}_" 5000
  reload
  sleep 1
  echo "reload $round, $bases new bases, the $bases before removed: $(rss)"
done
for round in $(seq "$reloads"); do
  write_bases "r${reloads}_" $((5000 + round))
  reload
  sleep 1
  echo "reload $round, the same $bases bases changed: $(rss)"
done
