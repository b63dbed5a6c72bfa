#!/usr/bin/env bash
# The scale driver with a handful of agents, as a whole process:
#   driver_test.sh smoke|interrupted|options RUN_SH BUILD_DIR
# smoke: it runs every phase and exits 0; interrupted: SIGTERM during the
# batches ends it with 143; both leave no process of theirs behind.
# options: bad options are refused with exit 2 before anything starts.
set -uo pipefail
case_name=$1 run_sh=$2 build=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/scale-test.XXXXXX")
driver=
finish() {
  local status=$?
  [[ -n $driver ]] && kill -TERM "$driver" 2>/dev/null && wait "$driver"
  # Whatever a failing driver left behind goes before its directory does.
  local pid
  for pid in $(leftovers 2>/dev/null); do kill -KILL -- "$pid" 2>/dev/null; done
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

# Processes the driver noted (pids: "kind pid") whose command line still
# names its scratch directory, and bases whose recorded id runs with the
# recorded start time: one line each on standard error, and what to kill
# (the pid, or a base's group as -pid) on standard output.
leftovers() {
  local kind pid index start file stat rest fields
  while read -r kind pid; do
    if [[ -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$work/run"; then
      echo "left running: $kind $pid" >&2
      echo "$pid"
    fi
  done < <(cat "$work/run/pids" 2>/dev/null)
  for file in "$work"/run/agents/*/state/*.state; do
    [[ -f $file ]] || continue
    while read -r index pid start _; do
      [[ $index == \#* || -z $start ]] && continue
      { read -r stat <"/proc/$pid/stat"; } 2>/dev/null || continue
      rest=${stat##*) }
      read -r -a fields <<<"$rest"
      [[ ${fields[0]} != Z && ${fields[19]} == "$start" ]] || continue
      echo "left running: base $pid ($file)" >&2
      echo "-$pid"
    done <"$file"
  done
}

nothing_left() { [[ -z $(leftovers) ]]; }

# Waits (at most SECONDS) for a line in a file.
wait_for_line() {
  local file=$1 text=$2 seconds=$3 tick
  for ((tick = 0; tick < seconds * 10; ++tick)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no \"$text\" in $file within $seconds s" >&2
  cat "$file" >&2
  return 1
}

# Waits (at most SECONDS) for the driver to exit; its status in status.
wait_driver() {
  local seconds=$1 tick
  for ((tick = 0; tick < seconds * 10; ++tick)); do
    if ! kill -0 "$driver" 2>/dev/null || [[ $(awk '{ print $3 }' "/proc/$driver/stat" 2>/dev/null) == Z ]]; then
      wait "$driver"
      status=$?
      driver=
      return 0
    fi
    sleep 0.1
  done
  echo "the driver did not end within $seconds s" >&2
  return 1
}

smoke() {
  # The load runs only where agent_load is built (with the benchmarks).
  "$run_sh" --build "$build" --agents 5 --parallel 4 --sequential 20 --load-seconds 1 \
    --load-clients "1 2" --in-flight 4 --work "$work/run" >"$work/out" 2>&1 &
  driver=$!
  local status
  wait_driver 100 || return 1
  cat "$work/out"
  [[ $status == 0 ]] || { echo "the driver exited $status" >&2; return 1; }
  if [[ -x $build/bin/agent_load ]]; then
    grep -qF "2 client process(es) x 4 in flight" "$work/out" || { echo "no load figures" >&2; return 1; }
  fi
  for text in "every base stopped" "every base running" "svcdown: median" "svcup:   median" \
    "agents sum:" "cluster sum:" "agent after:" "done: 0 failure(s)"; do
    grep -qF -- "$text" "$work/out" || { echo "no \"$text\" in the report" >&2; return 1; }
  done
  nothing_left
}

interrupted() {
  "$run_sh" --build "$build" --agents 5 --parallel 2 --sequential 1000 --load-seconds 0 \
    --work "$work/run" >"$work/out" 2>&1 &
  driver=$!
  wait_for_line "$work/out" "every base running" 60 || return 1
  kill -TERM "$driver"
  local status
  wait_driver 60 || return 1
  cat "$work/out"
  [[ $status == 143 ]] || { echo "the driver exited $status after SIGTERM, not 143" >&2; return 1; }
  nothing_left
}

options() {
  local -a cases=(
    "--agents 0|--agents: \"0\" is not a number from 1 to 999"
    "--agents 1000|--agents: \"1000\" is not a number from 1 to 999"
    "--parallel x|--parallel: \"x\" is not a number"
    "--sequential-mode sideways|--sequential-mode: alternate or stop"
    "--load-clients 0|--load-clients: counts like"
    "--agents|--agents needs a value"
    "--frobnicate 1|unknown option --frobnicate"
    "--build $work/nowhere|no svcagentd, svcdown, svcup, libwtlipc32.so in"
  )
  local entry args expected status failed=0
  for entry in "${cases[@]}"; do
    args=${entry%%|*}
    expected=${entry#*|}
    # shellcheck disable=SC2086
    "$run_sh" --work "$work/run" $args >"$work/out" 2>&1
    status=$?
    if [[ $status != 2 ]] || ! grep -qF -- "$expected" "$work/out" || [[ -e $work/run ]]; then
      echo "run.sh $args: exit $status, wanted 2 with \"$expected\" and nothing started:" >&2
      cat "$work/out" >&2
      failed=1
    fi
  done
  return "$failed"
}

case $case_name in
  smoke | interrupted | options) "$case_name" ;;
  *) echo "driver_test.sh: unknown case $case_name" >&2; exit 2 ;;
esac
