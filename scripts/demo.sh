#!/usr/bin/env bash
# The main job: builds svcdown and svcup and runs them the way a user and a
# batch script would, against the scriptable messaging library standing in
# for the network-manager node "NetMgr" and the service manager "SvcMgr" of
# the target system.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build demo
cmake --preset default >/dev/null
cmake --build --preset default --target svcdown svcup wtlipc32 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp build/default/bin/svcdown build/default/bin/svcup build/default/bin/libwtlipc32.so "$work"

# NetMgr knows TCP::sys1 as SYS1. SvcMgr stops bases, refuses to start B2
# with return code 5 and never answers for B3 (ticks run 1000 times fast).
cat >"$work/peers.script" <<'SCRIPT'
ticks 1 1000
answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 "SYS1\0"
answer SvcMgr 0x102 0
answer SvcMgr 0x101 5
SCRIPT
cat >"$work/silent.script" <<'SCRIPT'
ticks 1 1000
answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 "SYS1\0"
silent SvcMgr *
SCRIPT

run() {
  local script=$1
  shift
  echo "\$ $*"
  local status=0
  (cd /tmp && WTLIPC_SCRIPT="$work/$script" "$work/$@") >"$work/out.txt" || status=$?
  cat "$work/out.txt"
  # The no-node text ends without a line end of its own.
  if [ -s "$work/out.txt" ] && [ "$(tail -c1 "$work/out.txt")" != "" ]; then echo; fi
  echo "exit code: $status"
  if [ -f "$work/SYSNAME.OUT" ]; then
    echo "SYSNAME.OUT: $(cat "$work/SYSNAME.OUT")"
    rm -f "$work/SYSNAME.OUT"
  fi
  echo
}

run peers.script svcdown /N:TCP::sys1 /BASE:B1
run peers.script svcdown /N:TCP::sys1 /BASE:B1 /BATCH
run peers.script svcup /N:TCP::sys1 /BASE:B2
run peers.script svcup /N:TCP::sys1 /BASE:B2 /BATCH
run silent.script svcdown /N:TCP::sys1 /BASE:B3
run peers.script svcup /?
rm -f "$work/libwtlipc32.so"
run peers.script svcdown /N:TCP::sys1 /BASE:B1
