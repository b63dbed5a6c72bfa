#!/usr/bin/env bash
# The main job: stops and starts real processes with svcdown and svcup, and
# shows what runs where with svcstat. It
# builds the Linux programs, starts a private nats-server and the service
# agent svcagentd with two demo bases, then runs the tools the way a person
# and a batch script would. Everything it starts is stopped again, and waited
# for, on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/nats-server.sh

# DEMO_BUILD_DIR: another build directory than the preset's.
build=${DEMO_BUILD_DIR:-build/default}
scripts/install-deps.sh build demo
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target svcdown svcup svcstat svcagentd wtlipc32_nats >/dev/null
bin=$build/bin

work=$(mktemp -d)
nats_pid=
agent_pid=

# The bases' processes are the agent's children, each leading a process
# group of its own.
base_processes() {
  [ -n "$agent_pid" ] && ps -o pid= --ppid "$agent_pid" 2>/dev/null | tr -d ' ' || true
}

cleanup() {
  set +e
  for leader in $(base_processes); do kill -KILL -- "-$leader" 2>/dev/null; done
  stop_and_wait "$agent_pid" "$nats_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The tools as a user has them: the networked library beside them, and
# SYSNAME.OUT written there.
cp "$bin/svcdown" "$bin/svcup" "$bin/svcstat" "$bin/libwtlipc32.so" "$work"

echo "== A private nats-server on 127.0.0.1"
mkdir -p "$work/state" "$work/logs"
start_private_nats_server "$work/nats" ||
  { cat "$work/nats/log"; echo "nats-server did not start" >&2; exit 1; }
url=$nats_url
echo "$url"

# The agent's configuration: this system is DEMO1 at TCP::demo1, with two
# bases of real processes, each run without a shell.
cat >"$work/svcagent.toml" <<TOML
state_directory = "$work/state"
log_directory = "$work/logs"
# The demo's private server takes anyone, which an agent run as root accepts
# only when told so: in production the connection authenticates
# (doc/production.md).
allow_unauthenticated = true

[messaging]
servers = ["$url"]

[messaging.system]
name = "DEMO1"
addresses = ["TCP::demo1"]

[[base]]
name = "CLOCKS"
backend = "process"

[[base.process]]
command = ["sleep", "86400"]

[[base.process]]
command = ["tail", "-f", "/dev/null"]
stop_signal = "INT"

[[base]]
name = "WATCHER"
backend = "process"

[[base.process]]
command = ["sleep", "86401"]
stop_timeout_ms = 2000

# A program that dies at once, as a web server whose port is taken.
[[base]]
name = "DUPPORT"
backend = "process"

[[base.process]]
command = ["sh", "-c", "echo 'port 8080 is already in use' >&2; exit 1"]
TOML
# The tools run on the same system.
printf 'servers = ["%s"]\n[system]\nname = "DEMO1"\naddresses = ["TCP::demo1"]\n' "$url" \
  >"$work/wtlipc.toml"
export WTLIPC_CONFIG=$work/wtlipc.toml

echo
echo "== svcagentd --check, then the agent"
"$bin/svcagentd" --check --config "$work/svcagent.toml"
"$bin/svcagentd" --config "$work/svcagent.toml" 2>"$work/agent.err" &
agent_pid=$!
for _ in $(seq 100); do
  grep -q "svcagentd: started" "$work/agent.err" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "svcagentd: started" "$work/agent.err" || { cat "$work/agent.err"; exit 1; }
sed 's/^/  /' "$work/agent.err"

show_processes() {
  echo "\$ ps (the agent's bases)"
  local leaders
  leaders=$(base_processes | paste -sd, -)
  if [ -n "$leaders" ]; then
    ps -o pid,pgid,sid,args -p "$leaders"
  else
    echo "  (none running)"
  fi
  echo
}

run() {
  echo "\$ $*"
  local status=0 started
  started=$(date +%s%N)
  (cd "$work" && "./$1" "${@:2}") >"$work/out.txt" 2>&1 || status=$?
  cat "$work/out.txt"
  echo "exit code: $status (after $((($(date +%s%N) - started) / 1000000)) ms)"
  if [ -f "$work/SYSNAME.OUT" ]; then
    echo "SYSNAME.OUT: $(cat "$work/SYSNAME.OUT")"
    rm -f "$work/SYSNAME.OUT"
  fi
  echo
}

echo
echo "== Start both bases: interactive, then batch"
show_processes
run svcup /N:TCP::demo1 /BASE:CLOCKS
run svcup /N:TCP::demo1 /BASE:WATCHER /BATCH
show_processes

echo "== What runs where: one base, every base of the system, for a script"
run svcstat /N:TCP::demo1 /BASE:CLOCKS
run svcstat /N:TCP::demo1
run svcstat /N:TCP::demo1 /BASE:WATCHER /BATCH

echo "== Stop them: the processes are gone"
run svcdown /N:TCP::demo1 /BASE:CLOCKS
run svcdown /N:TCP::demo1 /BASE:WATCHER /BATCH
show_processes
echo "-- svcstat agrees: stopped, exit 6 (a base does not run)"
run svcstat /N:TCP::demo1 /BATCH

echo "== Start them again: they are back"
run svcup /N:TCP::demo1 /BASE:CLOCKS /BATCH
run svcup /N:TCP::demo1 /BASE:WATCHER
show_processes

echo "== Refusals"
echo "-- a base the agent does not know (return code 2, exit 5)"
run svcdown /N:TCP::demo1 /BASE:NOPE
echo "-- a name with a shell metacharacter: refused the same way, nothing runs"
run svcup /N:TCP::demo1 "/BASE:CLOCKS;reboot" /BATCH
echo "-- a program that dies at once: no \"started\" (return code 3, exit 5), and why"
run svcup /N:TCP::demo1 /BASE:DUPPORT
echo "-- an address nobody answers (exit 4 at once, the address stands in for the name)"
run svcdown /N:TCP::nobody.invalid /BASE:CLOCKS
echo "-- usage"
run svcup '/?'

echo "-- the fleet, every system asked at once: demo1 answers, nobody.invalid does not (exit 4)"
printf 'TCP::demo1\nTCP::nobody.invalid\n' >"$work/fleet.txt"
run svcstat /FLEET:fleet.txt /WAIT:2000

echo "== Stop both bases for good"
run svcdown /N:TCP::demo1 /BASE:CLOCKS /BATCH
run svcdown /N:TCP::demo1 /BASE:WATCHER /BATCH
show_processes

echo "== The agent's version and audit lines"
"$bin/svcagentd" --version
kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_pid=
sed 's/^/  /' "$work/agent.err"
