#!/usr/bin/env bash
# Whole-process timing, in one hyperfine run: svcdown /BATCH of an already
# stopped base through the local agent and a private nats-server, beside
# supervisorctl stop of an already stopped program under a private
# supervisord, beside /bin/true. Prints the medians and the ratios.
# Usage: bench/run_agent.sh [build directory, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/nats-server.sh
source scripts/lib/agent.sh
build=${1:-build/bench}
scripts/install-deps.sh build demo bench
if [ ! -x "$build/bin/svcagentd" ] || [ ! -x "$build/bin/svcdown" ]; then
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" --target svcdown svcagentd wtlipc32_nats >/dev/null
fi

work=$(mktemp -d)
nats_pid=
agent_pid=
supervisord_pid=
cleanup() {
  set +e
  stop_and_wait "$agent_pid" "$supervisord_pid" "$nats_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


cp "$build/bin/svcdown" "$build/bin/libwtlipc32.so" "$work"
start_private_nats_server "$work/nats" ||
  { cat "$work/nats/log" >&2; echo "nats-server did not start" >&2; exit 1; }
url=$nats_url

start_private_agent "$work" "$build" "$url" BENCH IDLE sleep 86400

cat >"$work/supervisord.conf" <<CONF
[unix_http_server]
file = $work/supervisor.sock

[supervisord]
logfile = $work/supervisord.log
pidfile = $work/supervisord.pid
childlogdir = $work
nodaemon = true

[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface

[supervisorctl]
serverurl = unix://$work/supervisor.sock

[program:idle]
command = /bin/sleep 86400
autostart = false
CONF
supervisord -c "$work/supervisord.conf" >/dev/null 2>&1 &
supervisord_pid=$!
wait_for "$work/supervisord.log" "RPC interface 'supervisor' initialized"

svcdown="$work/svcdown /N:TCP::bench /BASE:IDLE /BATCH"
supervisorctl="supervisorctl -c $work/supervisord.conf stop idle"
# Both tools work before they are timed.
$svcdown || { echo "svcdown failed with $?" >&2; cat "$work/agent.err" >&2; exit 1; }
$supervisorctl || true
$supervisorctl | grep -q "not running" || { echo "supervisorctl does not answer" >&2; exit 1; }

# supervisorctl exits non-zero for a program that is not running.
hyperfine -N -i --warmup 5 --runs "${RUNS:-100}" --export-json "$work/times.json" \
  "$svcdown" "$supervisorctl" /bin/true
python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
svcdown, supervisorctl, true = (r["median"] * 1e3 for r in results)
print(f"medians: svcdown {svcdown:.2f} ms, supervisorctl {supervisorctl:.2f} ms, /bin/true {true:.2f} ms")
print(f"svcdown / supervisorctl = {svcdown / supervisorctl:.3f} (aim: at most 0.1)")
print(f"svcdown / /bin/true = {svcdown / true:.1f}")
PY
