#!/usr/bin/env bash
# The main job: builds svcdown and svcup and shows a run of each.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target svcdown svcup

bin=build/default/bin
for program in svcdown svcup; do
  echo "== $program /?"
  status=0
  "$bin/$program" '/?' || status=$?
  echo
  echo "exit code: $status"
done
