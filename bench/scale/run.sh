#!/usr/bin/env bash
# The fleet on one machine: a three-node nats-server cluster on 127.0.0.1,
# N agents (each a system of its own with one base, /bin/sleep), the real
# svcdown and svcup in parallel batches against every system, then many
# commands in a row against one agent, then (when agent_load is built) the
# commands per second one agent sustains from concurrent clients.
# Instructions: bench/scale/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/scale/run.sh [options]
  --build DIR         build directory with bin/svcagentd, svcdown, svcup, libwtlipc32.so
                      (default build/bench; built with the bench preset when missing)
  --agents N          number of agents, one system each (default 100, at most 999)
  --parallel P        tool runs at once in the batches (default 8)
  --sequential M      commands in a row against one agent (default 10000)
  --sequential-mode   alternate (stop, start, stop, ...; the default) or stop
                      (stop of a stopped base, M times)
  --load-clients "C.." agent_load runs, one per count of client processes (default "1 4")
  --in-flight K       requests each agent_load process keeps in flight (default 32)
  --load-seconds T    seconds of each agent_load run; 0 skips them (default 10)
  --work DIR          scratch directory, kept afterwards (default: a temporary one, removed)
USAGE
}

build=build/bench
agents=100
parallel=8
sequential=10000
sequential_mode=alternate
load_clients="1 4"
in_flight=32
load_seconds=10
work=
keep_work=0

positive() { [[ $2 =~ ^[0-9]+$ ]] && ((10#$2 >= $3 && 10#$2 <= $4)) || {
  echo "run.sh: $1: \"$2\" is not a number from $3 to $4" >&2
  exit 2
}; }
while (($#)); do
  [[ $1 == --help ]] && { usage; exit 0; }
  (($# >= 2)) || { echo "run.sh: $1 needs a value" >&2; usage >&2; exit 2; }
  case $1 in
    --build) build=$2 ;;
    --agents) positive "$1" "$2" 1 999; agents=$((10#$2)) ;;
    --parallel) positive "$1" "$2" 1 256; parallel=$((10#$2)) ;;
    --sequential) positive "$1" "$2" 0 10000000; sequential=$((10#$2)) ;;
    --sequential-mode)
      [[ $2 == alternate || $2 == stop ]] || { echo "run.sh: $1: alternate or stop" >&2; exit 2; }
      sequential_mode=$2 ;;
    --load-clients)
      [[ $2 =~ ^[1-9][0-9]*( [1-9][0-9]*)*$ ]] || { echo "run.sh: $1: counts like \"1 4\"" >&2; exit 2; }
      load_clients=$2 ;;
    --in-flight) positive "$1" "$2" 1 100000; in_flight=$((10#$2)) ;;
    --load-seconds) positive "$1" "$2" 0 3600; load_seconds=$((10#$2)) ;;
    --work) work=$2; keep_work=1 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift 2
done

cd "$(dirname "$0")/../.."
source bench/scale/lib.sh

bin=$(realpath -m "$build/bin")
if [[ ! -x $bin/svcagentd || ! -x $bin/svcdown || ! -x $bin/svcup || ! -f $bin/libwtlipc32.so ]]; then
  [[ $build == build/bench ]] || { echo "run.sh: no svcagentd, svcdown, svcup, libwtlipc32.so in $bin" >&2; exit 2; }
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" --target svcagentd svcdown svcup wtlipc32_nats agent_load >/dev/null
fi

if [[ -z $work ]]; then work=$(mktemp -d "${TMPDIR:-/tmp}/scale.XXXXXX"); fi
mkdir -p "$work"
work=$(realpath "$work")
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
failures=0

echo "== $agents agents, batches of $parallel, $sequential commands in a row; scratch $work"
start_cluster
start_agents
ready_phase
batch_phase
memory_phase
sequential_phase
load_phase
echo "== done: $failures failure(s)"
((failures == 0))
