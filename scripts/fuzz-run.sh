#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60), one
# after another, on a copy of its corpus in a temporary directory; the
# repository is never written. Fails when a target finds a crash, a leak, a
# hang or a broken rule, and names the input that reproduces it.
#
#   scripts/fuzz-run.sh [SECONDS]
#
# FUZZ_TARGETS="message cmdline" runs only those targets. On a failure the
# temporary directory stays, with each target's log and reproducers.
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/fuzz
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi

echo "fuzz: building the targets in $build"
(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build "$build" --target fuzz_targets -j "${FUZZ_BUILD_JOBS:-2}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/talven-fuzz.XXXXXX")
keep=0
trap '[[ $keep == 1 ]] || rm -rf "$work"' EXIT

# The last status line of a log and the final statistics, on one line.
summary() {
  local log=$1 status runs rate rss
  status=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+' "$log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  echo "${status:-no coverage line}, ${runs:-?} runs, ${rate:-?} exec/s, peak ${rss:-?} MB"
}

failed=()
while read -r name binary; do
  [[ -n $name ]] || continue
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  dir=$work/$name
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [[ -d $root/fuzz/corpus/$name ]]; then cp -R "$root/fuzz/corpus/$name/." "$dir/corpus/"; fi
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1
    -close_fd_mask=2 -artifact_prefix="$dir/artifacts/")
  if [[ -f $root/fuzz/dict/$name.dict ]]; then args+=(-dict="$root/fuzz/dict/$name.dict"); fi

  echo "fuzz: $name for ${seconds} s"
  status=0
  # The targets make their scratch files under TMPDIR: inside this run's directory.
  (cd "$dir" && TMPDIR=$dir "$binary" "${args[@]}" "$dir/corpus" >"$dir/fuzz.log" 2>&1) ||
    status=$?
  echo "fuzz: $name: $(summary "$dir/fuzz.log")"

  reproducers=$(find "$dir/artifacts" -type f | sort)
  if ((status != 0)) || [[ -n $reproducers ]]; then
    failed+=("$name")
    keep=1
    echo "fuzz: $name FAILED (exit $status); the end of its log ($dir/fuzz.log):" >&2
    tail -n 60 "$dir/fuzz.log" >&2
    for file in $reproducers; do
      echo "fuzz: reproducer: $file" >&2
      echo "fuzz:   run it again: $binary $file" >&2
    done
  fi
done <"$build/fuzz/targets.txt"

if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]} (logs and reproducers in $work)" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds} s without a finding"
