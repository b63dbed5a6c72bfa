#!/usr/bin/env bash
# Runs one program of the Windows cross build under Wine; CTest uses it for
# every test and for the test discovery. Each run gets a temporary directory
# of its own, as its current directory and as TALVEN_TEST_TEMP (a Wine prefix
# set up by scripts/test-windows.sh takes TEMP and TMP from that variable),
# and the directory is removed when the program ends.
set -uo pipefail

root=${TALVEN_TEST_TEMP_ROOT:-${TMPDIR:-/tmp}}
run_dir=$(mktemp -d "$root/wine-run-XXXXXX") || exit 125
errors="$run_dir.stderr"
trap 'rm -rf "$run_dir" "$errors"' EXIT

# Wine maps drive Z: to the Unix root.
export TALVEN_TEST_TEMP="Z:${run_dir//\//\\}"
export WINEDEBUG=${WINEDEBUG:--all}
cd "$run_dir" || exit 125

# Standard error still reaches CTest as it comes; a copy is kept to look at.
run_program() {
  local status
  { wine "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; status=${PIPESTATUS[0]}; } 3>&1
  return "$status"
}

run_program "$@"
status=$?
# Now and then Wine's own Unix loader aborts in the C library's exit code
# (a glibc assertion in _dl_fini), after the program has finished: its exit
# code is then lost. That failure, and only that one, earns a second run.
if [ "$status" -eq 134 ] && grep -q "Inconsistency detected by ld.so: dl-fini.c" "$errors"; then
  echo "wine-emulator: Wine's loader aborted at process exit; running the program once more" >&2
  rm -rf "$run_dir" && mkdir "$run_dir" && cd "$run_dir" || exit 125
  run_program "$@"
  status=$?
fi
exit "$status"
