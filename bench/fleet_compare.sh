#!/usr/bin/env bash
# svcdown against an agent on another system beside supervisorctl against a
# supervisord there, in one hyperfine run from the admin system of the
# network-namespace fleet (tests/fleet/netns-harness.sh). Both stop a program
# that is already stopped, so each run is one whole request and its answer.
# Prints the medians and their ratio (aim: svcdown at most a tenth).
# Needs root. Usage: bench/fleet_compare.sh [build directory, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
if [ ! -x "$build/bin/svcagentd" ] || [ ! -x "$build/bin/svcdown" ]; then
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" --target svcdown svcup svcagentd wtlipc32_nats >/dev/null
fi
[ "$(id -u)" = 0 ] || { echo "fleet_compare.sh: needs root (network namespaces)" >&2; exit 1; }
for program in hyperfine supervisord supervisorctl nats-server; do
  command -v "$program" >/dev/null || { echo "fleet_compare.sh: $program is missing" >&2; exit 1; }
done

harness=$PWD/tests/fleet/netns-harness.sh
export BIN=$PWD/$build/bin
work=$(mktemp -d /tmp/fleet-bench.XXXXXX)
fleet=$work/fleet
supervisord_pid=
cleanup() {
  set +e
  if [ -n "$supervisord_pid" ]; then
    kill -TERM "$supervisord_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$supervisord_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  "$harness" down "$fleet"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$harness" up "$fleet"
ip2=$("$harness" ip "$fleet" sys2)

# supervisord on sys2, its HTTP interface on sys2's address.
cat >"$work/supervisord.conf" <<CONF
[inet_http_server]
port = $ip2:9001

[supervisord]
logfile = $work/supervisord.log
pidfile = $work/supervisord.pid
childlogdir = $work
nodaemon = true

[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface

[program:web]
command = /bin/sleep 1000
autostart = false
CONF
"$harness" exec "$fleet" sys2 supervisord -c "$work/supervisord.conf" >/dev/null 2>&1 &
supervisord_pid=$!
for _ in $(seq 100); do
  grep -sq "RPC interface 'supervisor' initialized" "$work/supervisord.log" && break
  sleep 0.1
done

tools=$fleet/admin/tools
svcdown="$tools/svcdown /N:TCP::$ip2 /BASE:WEB /BATCH"
supervisorctl="supervisorctl -s http://$ip2:9001 stop web"
in_admin() { "$harness" exec "$fleet" admin env WTLIPC_CONFIG="$fleet/admin/wtlipc.toml" "$@"; }
# Both work from the admin system before they are timed.
in_admin $svcdown || { echo "svcdown failed with $?" >&2; exit 1; }
in_admin $supervisorctl | grep -q "not running" || { echo "supervisorctl does not answer" >&2; exit 1; }

# hyperfine itself runs in the admin system: no namespace switch is timed.
# supervisorctl exits non-zero for a program that is not running.
in_admin hyperfine -N -i --warmup 5 --runs "${RUNS:-100}" --export-json "$work/times.json" \
  "$svcdown" "$supervisorctl" /bin/true
python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
svcdown, supervisorctl, true = (r["median"] * 1e3 for r in results)
print(f"medians across systems: svcdown {svcdown:.2f} ms, supervisorctl {supervisorctl:.2f} ms, "
      f"/bin/true {true:.2f} ms")
print(f"svcdown / supervisorctl = {svcdown / supervisorctl:.3f} (aim: at most 0.1)")
PY
