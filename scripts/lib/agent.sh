# Sourced by the benchmarks: one private agent with one process base beside
# a private nats-server (scripts/lib/nats-server.sh), in a work directory.

# Waits (bounded, 10 s) until a file holds a line matching a pattern.
wait_for() {
  for _ in $(seq 100); do
    grep -sq "$2" "$1" && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

# start_private_agent WORK BUILD URL SYSTEM BASE COMMAND...
# Writes WORK/svcagent.toml (system SYSTEM at TCP::<system in lower case>,
# one process base BASE running COMMAND) and WORK/wtlipc.toml for the tools,
# exports WTLIPC_CONFIG, starts BUILD/bin/svcagentd with its standard error
# in WORK/agent.err, sets agent_pid and waits until it serves. Lines in
# $agent_extra and $tools_extra are appended to the two files (signing, rules).
start_private_agent() {
  local work=$1 build=$2 url=$3 system=$4 base=$5 address
  shift 5
  address="TCP::${system,,}"
  local command
  command=$(printf '"%s", ' "$@")
  mkdir -p "$work/state" "$work/logs"
  cat >"$work/svcagent.toml" <<TOML
state_directory = "$work/state"
log_directory = "$work/logs"
allow_unauthenticated = true
[messaging]
servers = ["$url"]
[messaging.system]
name = "$system"
addresses = ["$address"]
[[base]]
name = "$base"
backend = "process"
[[base.process]]
command = [${command%, }]
${agent_extra:-}
TOML
  printf 'servers = ["%s"]\n[system]\nname = "%s"\naddresses = ["%s"]\n%s\n' \
    "$url" "$system" "$address" "${tools_extra:-}" >"$work/wtlipc.toml"
  export WTLIPC_CONFIG=$work/wtlipc.toml
  "$build/bin/svcagentd" --config "$work/svcagent.toml" 2>"$work/agent.err" &
  agent_pid=$!
  wait_for "$work/agent.err" "svcagentd: started"
}
