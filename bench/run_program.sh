#!/usr/bin/env bash
# Whole-process timing of one batch run of svcdown against the scriptable
# messaging library answering at once, beside a process that only starts and
# exits. Usage: bench/run_program.sh [build directory, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
if [ ! -x "$build/bin/svcdown" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target svcdown wtlipc32 >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/bin/svcdown" "$build/bin/scriptable/libwtlipc32.so" "$work"
cat >"$work/peers.script" <<'SCRIPT'
answer NetMgr 26 0 param hex:0000000000000000 hex:0c000000 "SYS1\0"
answer SvcMgr * 0
SCRIPT

export WTLIPC_SCRIPT="$work/peers.script"
hyperfine -N --warmup 5 --runs 200 --export-json "$work/times.json" \
  "$work/svcdown /N:TCP::sys1 /BASE:B1 /BATCH" "/bin/true"
python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
tool, floor = results[0]["mean"], results[1]["mean"]
print(f"svcdown batch run: {tool * 1e3:.3f} ms, /bin/true: {floor * 1e3:.3f} ms, ratio {tool / floor:.2f}")
PY
