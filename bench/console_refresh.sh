#!/usr/bin/env bash
# The console's full refresh for 100 systems x 5 bases: one real nats-server
# and one agent that answers on 100 addresses (the simulated systems: every
# list request is a real request to a real agent, all served by one
# process), the console asking them every 500 ms. Reports the console's own
# measure of a refresh (every list request sent, answered and read, the view
# rebuilt) and the time of the page's API call for the whole grid.
#
#   bench/console_refresh.sh [BIN]      (BIN: build/default/bin)
set -euo pipefail
BIN=${1:-build/default/bin}
SYSTEMS=100
BASES=5
DIR=$(mktemp -d /tmp/console-bench.XXXXXX)
cleanup() {
  [ -z "${CONSOLE_PID:-}" ] || kill "$CONSOLE_PID" 2>/dev/null || true
  [ -z "${AGENT_PID:-}" ] || kill "$AGENT_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  exec 3>&- || true
  rm -rf "$DIR"
}
trap cleanup EXIT

coproc NATS { "$BIN/nats_server_run"; }
exec 3>&"${NATS[1]}"
read -r URL <&"${NATS[0]}"

addresses=$(for i in $(seq "$SYSTEMS"); do printf '"TCP::sim%d", ' "$i"; done)
{
  printf 'state_directory = "%s/state"\nlog_directory = "%s/log"\nallow_unauthenticated = true\n' "$DIR" "$DIR"
  printf '[messaging]\nservers = ["%s"]\n[messaging.system]\nname = "SIM"\n' "$URL"
  printf 'addresses = [%s]\ndefault_addresses = false\n' "${addresses%, }"
  for b in $(seq "$BASES"); do
    printf '[[base]]\nname = "base%d"\nbackend = "process"\n[[base.process]]\ncommand = ["/bin/true"]\n' "$b"
  done
} >"$DIR/agent.toml"
mkdir -p "$DIR/state"
"$BIN/svcagentd" --config "$DIR/agent.toml" 2>"$DIR/agent.err" &
AGENT_PID=$!
for _ in $(seq 100); do grep -q "svcagentd: started:" "$DIR/agent.err" && break; sleep 0.1; done

for i in $(seq "$SYSTEMS"); do echo "TCP::sim$i"; done >"$DIR/fleet"
printf 'servers = ["%s"]\n' "$URL" >"$DIR/client.toml"
WTLIPC_CONFIG=$DIR/client.toml "$BIN/talven-console" --fleet "$DIR/fleet" --port 0 --read-only \
  --interval 500 >"$DIR/console.out" 2>"$DIR/console.err" &
CONSOLE_PID=$!
for _ in $(seq 100); do grep -q token= "$DIR/console.out" && break; sleep 0.1; done
ADDRESS=$(grep -o 'http://[^ ]*' "$DIR/console.out")
BASE=${ADDRESS%%/\?*}
TOKEN=${ADDRESS##*token=}

sleep 2
echo "refresh of $SYSTEMS systems x $BASES bases (console's measure), 20 samples:"
for _ in $(seq 20); do
  curl -s -H "X-Console-Token: $TOKEN" "$BASE/api/fleet" |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % d["refreshMs"], sum(len(s["bases"]) for s in d["systems"]))'
  sleep 0.5
done | sort -n | awk '{ms[NR]=$1; cells=$2} END {printf "  cells %d, median %.1f ms, max %.1f ms\n", cells, ms[int((NR+1)/2)], ms[NR]}'
echo "the page's API call for the whole grid (curl time_total), 20 samples:"
for _ in $(seq 20); do
  curl -s -o /dev/null -w '%{time_total}\n' -H "X-Console-Token: $TOKEN" "$BASE/api/fleet"
done | sort -n | awk '{t[NR]=$1*1000} END {printf "  median %.1f ms, max %.1f ms\n", t[int((NR+1)/2)], t[NR]}'
