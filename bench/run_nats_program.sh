#!/usr/bin/env bash
# Whole-process timing through a local nats-server: one svcdown /BATCH run
# against a responder (NetMgr and SvcMgr through the networked library),
# beside a minimal process that only opens the NATS client, connects, sends
# one request to a plain responder and closes; and svcdown /?, which shows
# what a run costs before and after its exchange.
# Usage: bench/run_nats_program.sh [build directory, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/nats-server.sh
build=${1:-build/bench}
if [ ! -x "$build/bin/svcdown" ] || [ ! -x "$build/bin/nats_bench" ]; then
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" --target svcdown wtlipc32_nats nats_bench >/dev/null
fi

work=$(mktemp -d)
nats_pid=
responder_pid=
cleanup() {
  stop_and_wait "$responder_pid" "$nats_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_private_nats_server "$work/nats" ||
  { cat "$work/nats/log" >&2; echo "nats-server did not start" >&2; exit 1; }
url=$nats_url

cat >"$work/wtlipc.toml" <<TOML
servers = ["$url"]
[system]
name = "SYS1"
addresses = ["TCP::sys1"]
default_addresses = false
TOML
export WTLIPC_CONFIG="$work/wtlipc.toml"
BENCH_NATS_URL="$url" BENCH_READY="$work/ready" "$build/bin/nats_bench" --serve &
responder_pid=$!
for _ in $(seq 200); do [ -e "$work/ready" ] && break; sleep 0.05; done
[ -e "$work/ready" ] || { echo "responder did not start" >&2; exit 1; }

cp "$build/bin/svcdown" "$build/bin/libwtlipc32.so" "$work"
cat >"$work/minimal.c" <<'C'
#include <nats/nats.h>
#include <string.h>
int main(int argc, char** argv) {
  natsConnection* connection = NULL;
  natsMsg* reply = NULL;
  char payload[70];
  memset(payload, 'Z', sizeof payload);
  if (argc < 2 || natsConnection_ConnectTo(&connection, argv[1]) != NATS_OK) return 2;
  natsStatus status = natsConnection_Request(&reply, connection, "bench.raw", payload,
                                             (int)sizeof payload, 5000);
  natsMsg_Destroy(reply);
  natsConnection_Destroy(connection);
  return status == NATS_OK ? 0 : 1;
}
C
cc -O2 -o "$work/minimal" "$work/minimal.c" -lnats

"$work/svcdown" /N:TCP::sys1 /BASE:B1 /BATCH || { echo "svcdown failed: $?" >&2; exit 1; }
# "svcdown /?" still binds the library and registers the node before it
# prints the usage: the fixed cost of a run without its two round trips
# (the system-name look-up and the command).
hyperfine -N -i --warmup 5 --runs 200 --export-json "$work/times.json" \
  "$work/svcdown /N:TCP::sys1 /BASE:B1 /BATCH" "$work/minimal $url" "$work/svcdown /?"
python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
tool, floor, fixed = (r["mean"] * 1e3 for r in results)
print(f"svcdown batch run: {tool:.3f} ms, minimal NATS client: {floor:.3f} ms, ratio {tool / floor:.2f}")
print(f"of the run: {fixed:.3f} ms start-up, connection and teardown (svcdown /?), "
      f"{tool - fixed:.3f} ms look-up, command and SYSNAME.OUT")
PY
