# shellcheck shell=bash
# Sourced by the packaging tests: checks that count failures, and an agent
# run with its bases. The caller sets work (its temporary directory) and
# failures=0, and calls stop_agent_and_base on exit.

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_exit CODE DESCRIPTION COMMAND...: the command's output is in
# $work/out afterwards, and shown when the code is another.
expect_exit() {
  local expected=$1 what=$2
  shift 2
  "$@" >"$work/out" 2>&1
  local code=$?
  [ "$code" -eq "$expected" ] || { fail "$what: exit $code, expected $expected"; cat "$work/out"; }
}

# start_agent PROGRAM CONFIG: runs the agent, its standard error in
# $work/agent.err, and waits at most 10 s for it to say it started.
agent_pid=
start_agent() {
  "$1" --config "$2" 2>"$work/agent.err" &
  agent_pid=$!
  for _ in $(seq 100); do
    grep -q "svcagentd: started" "$work/agent.err" && return 0
    sleep 0.1
  done
  fail "the agent did not start"
}

# The base's processes are the agent's children, each leading its group:
# they go first, then the agent.
stop_agent_and_base() {
  [ -n "$agent_pid" ] || return 0
  for child in $(ps -o pid= --ppid "$agent_pid" 2>/dev/null); do kill -KILL -- "-$child" 2>/dev/null; done
  stop_and_wait "$agent_pid"
  agent_pid=
}
