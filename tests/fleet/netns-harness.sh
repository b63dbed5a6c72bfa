#!/usr/bin/env bash
# A fleet on one machine: three systems (sys1..sys3) and an "admin" system,
# each a network namespace of its own, joined by a bridge in a "switch"
# namespace. Each system runs a nats-server (one three-node cluster), an
# svcagentd with its own state and log directories and the bases WEB and
# SLOW; admin runs an agent without bases (its "NetMgr") and the tools.
# The root namespace's network is never touched: every link, address and
# bridge lives inside the namespaces, named "fleet<owner pid>-<pid>-<system>"
# (the owner is FLEET_OWNER or the caller: a test script that may be killed).
#
#   netns-harness.sh up DIR [--secure]   build and start; BIN = the build's bin/
#   netns-harness.sh down DIR            stop everything, delete namespaces, DIR
#   netns-harness.sh tool DIR SYS PROGRAM ARGS...  svcdown/svcup/svcstat run in SYS
#   netns-harness.sh exec DIR SYS COMMAND...       any command in SYS
#   netns-harness.sh ip DIR SYS                    the system's address
#   netns-harness.sh nats-stop|nats-start DIR SYS  its cluster node
#   netns-harness.sh agent-kill DIR SYS [SIGNAL]   its agent (KILL default)
#   netns-harness.sh agent-start DIR SYS
#   netns-harness.sh link DIR SYS up|down          its only network link
#   netns-harness.sh wait-cluster DIR              every node routed to the others
#   netns-harness.sh wait-agent DIR SYS            its "SvcMgr" answers from admin
#   netns-harness.sh running DIR SYS BASE          pids of BASE's processes in SYS
#   netns-harness.sh audits DIR SYS COMMAND BASE   count of those audit lines
#   netns-harness.sh cleanup-stale                 fleets whose owner process died
#
# --secure: the production setting as talven-fleet writes it from an
# inventory of this fleet (TLS with client certificates mapped to users,
# per-user permissions, signing keys and rules; see doc/production.md).
# Needs root, iproute2, nats-server and, for --secure, openssl.
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SYSTEMS=(sys1 sys2 sys3)
ALL=(sys1 sys2 sys3 admin)
STOP_WAIT_TENTHS=50  # how long a process may take to go after SIGTERM
# For a ThreadSanitizer build: what it reports of libnats' own threads.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }suppressions=$SOURCE_DIR/tests/tsan.supp"

die() {
  echo "netns-harness: $*" >&2
  exit 1
}

# ---- run state ---------------------------------------------------------

load() {
  [ -f "$1/fleet.env" ] || die "$1: no fleet here"
  DIR=$(cd "$1" && pwd)
  # shellcheck source=/dev/null
  . "$DIR/fleet.env"
}

ns() { echo "${PREFIX}-$1"; }
host_index() {
  case $1 in
    sys1) echo 1 ;; sys2) echo 2 ;; sys3) echo 3 ;; admin) echo 10 ;; *) die "unknown system $1" ;;
  esac
}
address() { echo "${NET}.$(host_index "$1")"; }
system_name() { [ "$1" = admin ] && echo ADMIN1 || echo "SYS${1#sys}"; }
# The host name a tool may give in /N:TCP::<name>.
host_name() { [ "$MODE" = secure ] && echo "$1.$DOMAIN" || echo "$1"; }
# Runs a command in a system's network namespace. nsenter rather than
# "ip netns exec", which also remounts /sys and costs a quarter second a run.
in_ns() {
  local where=$1
  shift
  nsenter --net="/run/netns/$(ns "$where")" "$@"
}

# Starts a long-running process in a namespace, its own session and UTS
# namespace (host name = system), output to files; records its pid.
spawn() {
  local where=$1 name=$2
  shift 2
  local pidfile="$DIR/pids/$where-$name.pid"
  setsid nsenter --net="/run/netns/$(ns "$where")" unshare --uts -- \
    /bin/sh -c 'hostname "$0" && exec "$@"' "$where" "$@" \
    </dev/null >"$DIR/$where/$name.out" 2>>"$DIR/$where/$name.err" &
  echo $! >"$pidfile"
}

# A zombie counts as gone: our processes outlive the harness that started
# them, and their new parent may be slow to reap.
alive() {
  [ -n "$1" ] && [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Sends a signal to the recorded processes and waits (bounded) until they
# are gone; SIGKILL for those that outlast the wait.
stop_recorded() {
  local signal=$1 pidfile pids=()
  shift
  for pidfile in "$@"; do
    [ -f "$pidfile" ] || continue
    pids+=("$(cat "$pidfile")")
    rm -f "$pidfile"
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -"$signal" "${pids[@]}" 2>/dev/null || true
  wait_gone "$STOP_WAIT_TENTHS" "${pids[@]}" && return 0
  kill -KILL "${pids[@]}" 2>/dev/null || true
  wait_gone 50 "${pids[@]}"
}

# wait_gone TENTHS PID...: true once none of them lives.
wait_gone() {
  local tenths=$1 pid
  shift
  for _ in $(seq "$tenths"); do
    for pid in "$@"; do alive "$pid" && break; done
    alive "$pid" || return 0
    sleep 0.1
  done
  return 1
}

# Every process still inside a namespace: bases, strays. All were started here.
kill_namespace() {
  local name=$1 pids
  for _ in $(seq 50); do
    pids=$(ip netns pids "$name" 2>/dev/null || true)
    [ -z "$pids" ] && return 0
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  echo "netns-harness: processes remain in $name: $pids" >&2
}

# ---- network -----------------------------------------------------------

build_network() {
  local switch
  switch=$(ns switch)
  ip netns add "$switch"
  ip -n "$switch" link set lo up
  ip -n "$switch" link add br0 type bridge
  ip -n "$switch" link set br0 up
  for where in "${ALL[@]}"; do
    ip netns add "$(ns "$where")"
    ip -n "$(ns "$where")" link set lo up
    # Both ends are created in the switch; one moves into the system.
    ip -n "$switch" link add "p-$where" type veth peer name eth0 netns "$(ns "$where")"
    ip -n "$switch" link set "p-$where" master br0 up
    ip -n "$(ns "$where")" addr add "$(address "$where")/24" dev eth0
    ip -n "$(ns "$where")" link set eth0 up
  done
}

delete_network() {
  for where in "${ALL[@]}" switch; do
    local name
    name=$(ns "$where")
    ip netns list | grep -qw "^$name" || continue
    kill_namespace "$name"
    ip netns delete "$name" 2>/dev/null || true
  done
}

# ---- configuration -----------------------------------------------------

toml_list() {
  local out="" item
  for item in "$@"; do out+="${out:+, }\"$item\""; done
  echo "[$out]"
}

client_urls() {
  local scheme=$1 where urls=()
  for where in "${SYSTEMS[@]}"; do urls+=("$scheme://$(address "$where"):4222"); done
  toml_list "${urls[@]}"
}

write_plain_server() {
  local where=$1 routes=() other
  for other in "${SYSTEMS[@]}"; do
    [ "$other" = "$where" ] || routes+=("nats-route://$(address "$other"):6222")
  done
  cat >"$DIR/$where/nats-server.conf" <<CONF
server_name: "$where"
listen: "$(address "$where"):4222"
http: "127.0.0.1:8222"
# Dead peers and clients go within seconds, so that a cut link ends in
# "no responders" rather than a request sent into the void.
ping_interval: "2s"
ping_max: 2
cluster {
  name: "fleet"
  listen: "$(address "$where"):6222"
  routes: [$(IFS=,; echo "${routes[*]}")]
}
CONF
}

write_plain_agent() {
  local where=$1
  {
    cat <<TOML
state_directory = "$DIR/$where/state"
log_directory = "$DIR/$where/log"
allow_unauthenticated = true

[messaging]
servers = $(client_urls nats)
connect_timeout_ms = 1000

[messaging.system]
name = "$(system_name "$where")"
TOML
    [ "$where" = admin ] || { echo && test_bases; }
  } >"$DIR/$where/svcagent.toml"
}

# Every system's bases: WEB, and SLOW, whose stop lasts its time-out.
test_bases() {
  cat <<'TOML'
[[base]]
name = "WEB"
backend = "process"
[[base.process]]
command = ["/bin/sleep", "1000"]

# Ignores SIGTERM: each stop lasts stop_timeout_ms, then SIGKILL.
[[base]]
name = "SLOW"
backend = "process"
[[base.process]]
command = ["/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 2000"]
stop_timeout_ms = 3000
TOML
}

write_plain_tools() {
  cat >"$DIR/admin/wtlipc.toml" <<TOML
servers = $(client_urls nats)
connect_timeout_ms = 1000

[system]
name = "ADMIN1"
TOML
}

write_plain() {
  local where
  for where in "${SYSTEMS[@]}"; do write_plain_server "$where"; done
  for where in "${ALL[@]}"; do write_plain_agent "$where"; done
  write_plain_tools
}

# shellcheck source=tests/fleet/secure-config.sh
. "$(dirname "${BASH_SOURCE[0]}")/secure-config.sh"

# ---- processes ---------------------------------------------------------

# nats_start SYS...: started side by side, then waited for.
nats_start() {
  local where
  for where in "$@"; do spawn "$where" nats nats-server -c "$DIR/$where/nats-server.conf"; done
  for where in "$@"; do wait_listening "$where" 4222; done
}

wait_listening() {
  local where=$1 port=$2
  for _ in $(seq 100); do
    in_ns "$where" ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep 0.1
  done
  cat "$DIR/$where/nats.err" >&2
  die "$where: nothing listens on port $port"
}

# How often the agent of SYS has said it started.
starts() {
  [ -f "$DIR/$1/agent.err" ] || { echo 0 && return; }
  grep -c "svcagentd: started:" "$DIR/$1/agent.err" || true
}

# agent_start SYS...: started side by side, then waited for.
agent_start() {
  local where before=()
  for where in "$@"; do
    before+=("$(starts "$where")")
    spawn "$where" agent "$BIN/svcagentd" --config "$DIR/$where/svcagent.toml"
  done
  local index=0
  for where in "$@"; do
    wait_started "$where" "${before[$index]}"
    index=$((index + 1))
  done
}

wait_started() {
  for _ in $(seq 100); do
    [ "$(starts "$1")" -gt "$2" ] && return 0
    sleep 0.1
  done
  cat "$DIR/$1/agent.err" >&2
  die "$1: the agent did not start"
}

# Every node has a route to each of the other two.
wait_cluster() {
  for where in "${SYSTEMS[@]}"; do
    local count=0
    for _ in $(seq 100); do
      count=$(in_ns "$where" curl -sf --max-time 1 http://127.0.0.1:8222/routez |
        sed -n 's/.*"num_routes": *\([0-9]*\).*/\1/p' || true)
      [ "${count:-0}" -ge 2 ] && break
      sleep 0.1
    done
    [ "${count:-0}" -ge 2 ] || die "$where: ${count:-0} routes, the cluster did not form"
  done
}

# The tools as the admin runs them: copies beside which SYSNAME.OUT goes.
install_tools() {
  mkdir -p "$DIR/admin/tools"
  cp "$BIN/svcdown" "$BIN/svcup" "$BIN/svcstat" "$BIN/libwtlipc32.so" "$DIR/admin/tools/"
}

# Runs a tool in a namespace with that system's tool configuration; bounded.
run_tool() {
  local where=$1 program=$2
  shift 2
  rm -f "$DIR/admin/tools/SYSNAME.OUT"
  in_ns "$where" env WTLIPC_CONFIG="${TOOL_CONFIG:-$DIR/admin/wtlipc.toml}" \
    ${TOOL_TABLE:+WTLIPC_CONFIG_TABLE=$TOOL_TABLE} \
    timeout -k 2 "${TOOL_LIMIT:-40}" "$DIR/admin/tools/$program" "$@"
}

# "SvcMgr" of a system answers: an unknown base is refused with rc 2 (exit
# 5), and its audit line says so. A signed command refused as signed before
# the agent started (its first second) also ends with exit 5: not yet.
wait_agent() {
  local where=$1 code seen
  seen=$(grep -c 'base="fleetprobe" rc=2 ' "$DIR/$where/agent.err" 2>/dev/null || true)
  for _ in $(seq 60); do
    code=0
    TOOL_LIMIT=15 run_tool admin svcdown "/N:TCP::$(address "$where")" /BASE:fleetprobe /BATCH ||
      code=$?
    [ "$code" = 5 ] &&
      [ "$(grep -c 'base="fleetprobe" rc=2 ' "$DIR/$where/agent.err" 2>/dev/null || true)" -gt "${seen:-0}" ] &&
      return 0
    sleep 0.2
  done
  die "$where: its agent does not answer (last exit $code)"
}

# The pids in SYS of the processes the agent recorded for BASE that still run.
running() {
  local where=$1 base=$2 file pid start
  file="$DIR/$where/state/$base.state"
  [ -f "$file" ] || return 0
  # Lines "index pid starttime": only ids that still have that start time.
  while read -r _ pid start _; do
    [ -r "/proc/$pid/stat" ] || continue
    [ "$(awk '{print $22}' "/proc/$pid/stat" 2>/dev/null)" = "$start" ] || continue
    grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null && continue
    ip netns identify "$pid" 2>/dev/null | grep -qx "$(ns "$where")" && echo "$pid"
  done < <(grep -E '^[0-9]+ [0-9]+ [0-9]+' "$file" || true)
}

audits() {
  grep -c "audit .*command=$2 base=\"$3\"" "$DIR/$1/agent.err" || true
}

# ---- subcommands -------------------------------------------------------

cmd_up() {
  local target=$1 mode=${2:-}
  [ "$(id -u)" = 0 ] || die "needs root"
  [ -n "${BIN:-}" ] && [ -x "$BIN/svcagentd" ] || die "set BIN to the directory of svcagentd"
  mkdir -p "$target"
  DIR=$(cd "$target" && pwd)
  local run=$(($$ % 250 + 1))
  # Named after the process the fleet belongs to (FLEET_OWNER, default the
  # caller) and this one: cleanup-stale removes fleets whose owner is gone.
  cat >"$DIR/fleet.env" <<ENV
PREFIX=fleet${FLEET_OWNER:-$PPID}-$$
NET=10.231.$run
BIN=$(cd "$BIN" && pwd)
MODE=${mode#--}
ENV
  load "$DIR"
  mkdir -p "$DIR/pids"
  for where in "${ALL[@]}"; do mkdir -p "$DIR/$where/state" "$DIR/$where/log"; done
  build_network
  if [ "$MODE" = secure ]; then write_secure; else write_plain; fi
  install_tools
  nats_start "${SYSTEMS[@]}"
  wait_cluster
  agent_start "${ALL[@]}"
  for where in "${SYSTEMS[@]}"; do
    wait_agent "$where"
    for base in WEB SLOW; do
      run_tool admin svcup "/N:TCP::$(address "$where")" "/BASE:$base" /BATCH ||
        die "$where: svcup $base failed with $?"
    done
  done
  echo "fleet up in $DIR: namespaces $PREFIX-*, network $NET.0/24 (${MODE:-plain})"
}

cmd_down() {
  [ -f "$1/fleet.env" ] || { rm -rf "$1"; return 0; }
  load "$1"
  # Agents first, so that they leave the servers in good order.
  stop_recorded TERM "$DIR"/pids/*-agent.pid
  stop_recorded TERM "$DIR"/pids/*.pid
  delete_network
  # What a sanitizer build found in the agents and servers, before it goes.
  local reports
  reports=$(grep -l -e "ERROR: AddressSanitizer" -e "ERROR: LeakSanitizer" -e "runtime error:" \
    -e "WARNING: ThreadSanitizer" "$DIR"/*/*.err 2>/dev/null || true)
  for report in $reports; do
    echo "netns-harness: sanitizer report in $report:" >&2
    cat "$report" >&2
  done
  rm -rf "$DIR"
  [ -z "$reports" ]
}

cmd_cleanup_stale() {
  local name pid
  for name in $(ip netns list | awk '{print $1}' | grep -E '^fleet[0-9]+-[0-9]+-' || true); do
    pid=${name#fleet}
    pid=${pid%%-*}
    alive "$pid" && continue
    kill_namespace "$name"
    ip netns delete "$name" 2>/dev/null || true
  done
}

main() {
  local command=${1:-}
  shift || true
  case $command in
    up) cmd_up "$@" ;;
    down) cmd_down "$1" ;;
    cleanup-stale) cmd_cleanup_stale ;;
    *)
      load "$1"
      shift
      case $command in
        tool) run_tool "$@" ;;
        exec) in_ns "$@" ;;
        ip) address "$1" ;;
        name) system_name "$1" ;;
        host) host_name "$1" ;;
        ns) ns "$1" ;;
        nats-stop) stop_recorded "${2:-TERM}" "$DIR/pids/$1-nats.pid" ;;
        nats-start) nats_start "$1" ;;
        agent-kill) stop_recorded "${2:-KILL}" "$DIR/pids/$1-agent.pid" ;;
        agent-start) agent_start "$1" ;;
        link) ip -n "$(ns "$1")" link set eth0 "$2" ;;
        wait-cluster) wait_cluster ;;
        wait-agent) wait_agent "$1" ;;
        running) running "$1" "$2" ;;
        audits) audits "$@" ;;
        *) die "unknown command '$command' (up, down, tool, exec, ip, ...)" ;;
      esac
      ;;
  esac
}

main "$@"
