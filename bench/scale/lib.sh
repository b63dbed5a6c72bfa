# The phases of bench/scale/run.sh and their helpers; sourced by it, which
# sets build, bin, work, agents, parallel, sequential, sequential_mode,
# load_clients, in_flight, load_seconds, keep_work and failures.
# shellcheck shell=bash disable=SC2154

nats_pids=()
nats_urls=()
nats_monitors=()
agent_pids=()
load_pids=()
batch_pid=
batch_ms=0
readonly base_name=idle

system_name() { printf 'sys%03d' "$1"; }

# ------------------------------------------------------------ processes

# Prints field 3 (state) and field 22 (start time) of /proc/PID/stat.
proc_stat() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  local rest=${stat##*) }
  local -a fields
  read -r -a fields <<<"$rest"
  echo "${fields[0]} ${fields[19]}"
}

# True while PID runs (a zombie does not count).
alive() {
  local state
  state=$(proc_stat "$1") || return 1
  [[ ${state%% *} != Z ]]
}

# True while PID runs with the start time START (not a reused id).
alive_since() {
  local state
  state=$(proc_stat "$1") || return 1
  [[ ${state%% *} != Z && ${state##* } == "$2" ]]
}

# Waits up to SECONDS until none of the PIDs runs; true when none does.
wait_gone() {
  local seconds=$1 pid
  shift
  for ((tick = 0; tick < seconds * 10; ++tick)); do
    for pid in "$@"; do alive "$pid" && break; done
    alive "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  for pid in "$@"; do alive "$pid" && return 1; done
  return 0
}

# SIGTERM, up to SECONDS to go, then SIGKILL; reaps those that are children.
stop_processes() {
  local seconds=$1 pid
  shift
  (($#)) || return 0
  kill -TERM "$@" 2>/dev/null
  if ! wait_gone "$seconds" "$@"; then
    for pid in "$@"; do alive "$pid" && echo "run.sh: process $pid did not stop; killing it" >&2; done
    kill -KILL "$@" 2>/dev/null
    wait_gone 5 "$@"
  fi
  for pid in "$@"; do wait "$pid" 2>/dev/null; done
  return 0
}

# Every base process the agents recorded and that still runs: "pid start".
recorded_bases() {
  local file index pid start
  for file in "$work"/agents/*/state/*.state; do
    [[ -f $file ]] || continue
    while read -r index pid start _; do
      [[ $index == \#* || -z $start ]] && continue
      alive_since "$pid" "$start" && echo "$pid $start"
    done <"$file"
  done
}

# The agents leave their bases running when they stop: those go here.
kill_bases() {
  local pid start pids=()
  while read -r pid start; do
    kill -KILL -- "-$pid" 2>/dev/null
    pids+=("$pid")
  done < <(recorded_bases)
  ((${#pids[@]})) && ! wait_gone 10 "${pids[@]}" && echo "run.sh: a base still runs" >&2
  return 0
}

cleanup() {
  local status=$?
  set +e
  trap - INT TERM
  [[ -n $batch_pid ]] && kill -TERM -- "-$batch_pid" 2>/dev/null
  stop_processes 10 ${batch_pid:+"$batch_pid"} "${load_pids[@]}"
  stop_processes 20 "${agent_pids[@]}"
  kill_bases
  stop_processes 10 "${nats_pids[@]}"
  if ((keep_work)); then
    echo "scratch directory kept: $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}

# Records what the run started, for a look from outside.
note_pid() { echo "$1 $2" >>"$work/pids"; }

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# ------------------------------------------------------------ figures

# Median, 99th percentile (nearest rank) and maximum of microsecond values
# on standard input, in milliseconds.
percentiles() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "no values"; exit }
    p99 = int(0.99 * NR); if (p99 < 0.99 * NR) p99++
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.1f ms, p99 %.1f ms, max %.1f ms (%d commands)\n", m / 1000, v[p99] / 1000, v[NR] / 1000, NR }'
}

# VmRSS counts the shared libraries' pages in every process; RssAnon is
# what the process alone holds, Pss its share of everything.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
anon_kb() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# ------------------------------------------------------------ cluster

# Waits (bounded) for a file matching a pattern and prints its name.
wait_file() {
  local pattern=$1 file
  for ((tick = 0; tick < 100; ++tick)); do
    for file in $pattern; do
      [[ -s $file ]] && { echo "$file"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

# Three nats-server processes, routes from nodes 2 and 3 to node 1 (they
# find each other through it), each on free ports of 127.0.0.1.
start_cluster() {
  local i dir routes="" ports
  for i in 1 2 3; do
    dir=$work/nats$i
    mkdir -p "$dir"
    cat >"$dir/nats.conf" <<CONF
server_name: node$i
listen: 127.0.0.1:-1
http: 127.0.0.1:-1
ports_file_dir: "$dir"
cluster {
  name: scale
  listen: 127.0.0.1:-1
  $routes
}
CONF
    nats-server -c "$dir/nats.conf" >"$dir/log" 2>&1 &
    nats_pids+=($!)
    note_pid nats-server $!
    ports=$(wait_file "$dir/*.ports") || { cat "$dir/log" >&2; echo "run.sh: nats-server $i did not start" >&2; return 1; }
    nats_urls+=("$(grep -o '"nats":\["[^"]*' "$ports" | cut -d'"' -f4)")
    nats_monitors+=("$(grep -o '"monitoring":\["[^"]*' "$ports" | cut -d'"' -f4)")
    ((i > 1)) || routes="routes: [\"$(grep -o '"cluster":\["[^"]*' "$ports" | cut -d'"' -f4)\"]"
  done
  wait_cluster_routes
  echo "cluster: ${nats_urls[*]} (pids ${nats_pids[*]})"
}

# Every node has routes to both others (bounded wait).
wait_cluster_routes() {
  local tick monitor complete
  for ((tick = 0; tick < 150; ++tick)); do
    complete=1
    for monitor in "${nats_monitors[@]}"; do
      curl -s "$monitor/routez" | grep -q '"num_routes": *2' || complete=0
    done
    ((complete)) && return 0
    sleep 0.1
  done
  echo "run.sh: the cluster did not form its routes" >&2
  return 1
}

# ------------------------------------------------------------ agents

# All three servers, starting at node (i mod 3). The NATS client shuffles
# the list, so the agents spread over the cluster at random.
servers_for() {
  local first=$(($1 % 3)) list="" k
  for k in 0 1 2; do list+="${list:+, }\"${nats_urls[(first + k) % 3]}\""; done
  echo "$list"
}

write_agent_config() {
  local i=$1 system dir
  system=$(system_name "$i")
  dir=$work/agents/$system
  mkdir -p "$dir/state" "$dir/log"
  cat >"$dir/svcagent.toml" <<TOML
state_directory = "$dir/state"
log_directory = "$dir/log"
allow_unauthenticated = true
[messaging]
servers = [$(servers_for "$i")]
connect_timeout_ms = 5000
[messaging.system]
name = "$system"
addresses = ["TCP::$system"]
default_addresses = false
[[base]]
name = "$base_name"
backend = "process"
[[base.process]]
command = ["/bin/sleep", "100000"]
TOML
}

start_agents() {
  local i system tick started
  local t0=$EPOCHREALTIME
  for ((i = 1; i <= agents; ++i)); do
    write_agent_config "$i"
    system=$(system_name "$i")
    "$bin/svcagentd" --config "$work/agents/$system/svcagent.toml" \
      2>"$work/agents/$system/agent.err" &
    agent_pids+=($!)
    note_pid svcagentd $!
  done
  for ((tick = 0; tick < 600 + agents * 5; ++tick)); do
    started=$({ grep -l "svcagentd: started" "$work"/agents/*/agent.err 2>/dev/null || true; } | wc -l)
    ((started == agents)) && break
    sleep 0.1
  done
  if ((started != agents)); then
    echo "run.sh: only $started of $agents agents started" >&2
    return 1
  fi
  local t1=$EPOCHREALTIME
  echo "agents: $agents started in $(((${t1/[.,]/} - ${t0/[.,]/}) / 1000)) ms"
  printf 'servers = [%s]\nconnect_timeout_ms = 5000\n[system]\nname = "admin"\ndefault_addresses = false\n' \
    "$(servers_for 0)" >"$work/client.toml"
  export WTLIPC_CONFIG=$work/client.toml
}

# ------------------------------------------------------------ bases

# The base's process id on a system while it runs; false when it is stopped.
base_pid() {
  local file=$work/agents/$1/state/$base_name.state index pid start
  [[ -f $file ]] || return 1
  while read -r index pid start _; do
    [[ $index == \#* || -z $start ]] && continue
    alive_since "$pid" "$start" && { echo "$pid"; return 0; }
  done <"$file"
  return 1
}

# Every system's base is in the expected state (running or stopped); the
# old process ids of a stop must be gone. Counts and names the others.
check_bases() {
  local expected=$1 i system wrong=0 pid
  for ((i = 1; i <= agents; ++i)); do
    system=$(system_name "$i")
    if pid=$(base_pid "$system"); then
      [[ $expected == running ]] && [[ $(tr '\0' ' ' <"/proc/$pid/cmdline") == "/bin/sleep 100000 " ]] && continue
    else
      [[ $expected == stopped ]] && continue
    fi
    ((wrong++ < 5)) && echo "  $system: base not $expected" >&2
    :
  done
  if ((wrong)); then fail "$wrong base(s) not $expected"; else echo "  every base $expected (state file and /proc checked)"; fi
}

# One tool run against a system: "system tool rc microseconds". Run by
# xargs in a shell of its own, hence exported.
timed_tool() {
  local rc=0 t0=$EPOCHREALTIME
  "$SCALE_BIN/$1" "/N:TCP::$2" "/BASE:$SCALE_BASE" /BATCH >"$SCALE_WORK/runs/$2.$1.out" 2>&1 || rc=$?
  local t1=$EPOCHREALTIME
  echo "$2 $1 $rc $((${t1/[.,]/} - ${t0/[.,]/}))"
}
export -f timed_tool

# TOOL on every system, PARALLEL at a time; results in FILE, the wall time
# in milliseconds in batch_ms. Its own session, so that cleanup can end every
# tool still running.
run_batch() {
  local tool=$1 results=$2 i
  export SCALE_BIN=$bin SCALE_WORK=$work SCALE_BASE=$base_name
  mkdir -p "$work/runs"
  local t0=$EPOCHREALTIME
  for ((i = 1; i <= agents; ++i)); do system_name "$i"; echo; done |
    setsid xargs -P "$parallel" -I{} bash -c 'timed_tool "$1" "$2"' _ "$tool" {} >"$results" &
  batch_pid=$!
  # Polled rather than waited for: bash may take a TERM that comes just as
  # the batch starts only once the child it waits for ends.
  while kill -0 "$batch_pid" 2>/dev/null; do sleep 0.1; done
  wait "$batch_pid" 2>/dev/null || true
  batch_pid=
  local t1=$EPOCHREALTIME
  batch_ms=$(((${t1/[.,]/} - ${t0/[.,]/}) / 1000))
}

# Checks a batch's results: every system once, exit 0.
check_batch() {
  local tool=$1 results=$2 lines bad
  lines=$(wc -l <"$results")
  bad=$(awk '$3 != 0' "$results" | wc -l)
  ((lines == agents)) || fail "$tool: $lines results for $agents systems"
  if ((bad)); then
    fail "$tool: $bad command(s) did not exit 0"
    awk '$3 != 0 { print "  " $1 ": exit " $3 }' "$results" | head -5 >&2
  fi
}

# The bases start once (not timed); the first run also proves that every
# agent answers through the cluster. A system that does not answer yet is
# tried again, at most three times.
ready_phase() {
  echo "== initial start of every base (not timed)"
  local results=$work/ready.txt attempt
  run_batch svcup "$results"
  for ((attempt = 1; attempt <= 3; ++attempt)); do
    awk '$3 != 0' "$results" | grep -q . || break
    echo "  $(awk '$3 != 0' "$results" | wc -l) system(s) not ready; again in 1 s"
    sleep 1
    run_batch svcup "$results"
  done
  check_batch svcup "$results"
  check_bases running
}

batch_phase() {
  echo "== stop, then start, the base on all $agents systems, $parallel at a time"
  local stop_ms start_ms
  run_batch svcdown "$work/stop.txt"
  stop_ms=$batch_ms
  check_batch svcdown "$work/stop.txt"
  check_bases stopped
  run_batch svcup "$work/start.txt"
  start_ms=$batch_ms
  check_batch svcup "$work/start.txt"
  check_bases running
  echo "  total: $((stop_ms + start_ms)) ms for $((2 * agents)) commands (stop $stop_ms ms, start $start_ms ms)"
  echo "  svcdown: $(awk '{ print $4 }' "$work/stop.txt" | percentiles)"
  echo "  svcup:   $(awk '{ print $4 }' "$work/start.txt" | percentiles)"
  echo "  all:     $(cat "$work/stop.txt" "$work/start.txt" | awk '{ print $4 }' | percentiles)"
}

memory_phase() {
  echo "== memory (VmRSS; RssAnon: the process's own pages; Pss: its share of all)"
  local i sum=0 anon_sum=0 pss_sum=0 kb line="" list=() connections
  for i in 0 1 2; do
    kb=$(rss_kb "${nats_pids[i]}")
    sum=$((sum + kb))
    anon_sum=$((anon_sum + $(anon_kb "${nats_pids[i]}")))
    connections=$(curl -s "${nats_monitors[i]}/varz" | grep -o '"connections": *[0-9]*' | grep -o '[0-9]*$' || true)
    echo "  nats-server node$((i + 1)) (pid ${nats_pids[i]}): VmRSS $(mib "$kb"), RssAnon $(mib "$(anon_kb "${nats_pids[i]}")"), $connections client connections"
  done
  echo "  cluster sum: VmRSS $(mib "$sum"), RssAnon $(mib "$anon_sum")"
  sum=0
  anon_sum=0
  for ((i = 0; i < agents; ++i)); do
    kb=$(rss_kb "${agent_pids[i]}")
    sum=$((sum + kb))
    anon_sum=$((anon_sum + $(anon_kb "${agent_pids[i]}")))
    pss_sum=$((pss_sum + $(pss_kb "${agent_pids[i]}")))
    list+=("$kb")
    line+=$(printf ' %s=%dk' "$(system_name $((i + 1)))" "$kb")
    if (((i + 1) % 8 == 0 || i + 1 == agents)); then echo " $line"; line=""; fi
  done
  echo "  agents sum: VmRSS $(mib "$sum"), RssAnon $(mib "$anon_sum"), Pss $(mib "$pss_sum")"
  echo "  per agent VmRSS: $(printf '%s\n' "${list[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { printf "min %d kB, median %d kB, max %d kB", v[1], v[int((NR + 1) / 2)], v[NR] }')"
}

# ------------------------------------------------------------ one agent

# "VmRSS kB, RssAnon kB, fds" of a process.
footprint() { echo "$(rss_kb "$1") kB, RssAnon $(anon_kb "$1") kB, $(fd_count "$1") fds"; }

sequential_phase() {
  ((sequential > 0)) || return 0
  local system pid n tool rc t0 t1 bad=0 before after expected
  system=$(system_name 1)
  pid=${agent_pids[0]}
  echo "== $sequential commands in a row against $system (agent pid $pid), mode $sequential_mode"
  before=$(footprint "$pid")
  local times=$work/sequential.txt
  : >"$times"
  local -a tools=(svcdown svcup)
  [[ $sequential_mode == stop ]] && tools=(svcdown svcdown)
  local t_start=$EPOCHREALTIME
  for ((n = 0; n < sequential; ++n)); do
    tool=${tools[n % 2]}
    rc=0
    t0=$EPOCHREALTIME
    "$bin/$tool" "/N:TCP::$system" "/BASE:$base_name" /BATCH >"$work/sequential.out" 2>&1 || rc=$?
    t1=$EPOCHREALTIME
    echo "$((${t1/[.,]/} - ${t0/[.,]/}))" >>"$times"
    if ((rc != 0)); then
      ((bad++ < 5)) && echo "  command $n ($tool): exit $rc: $(head -c 300 "$work/sequential.out")" >&2
    fi
    (((n + 1) % 1000 == 0)) && echo "  $((n + 1)) commands, agent: VmRSS $(footprint "$pid")"
  done
  local t_end=$EPOCHREALTIME
  after=$(footprint "$pid")
  ((bad == 0)) || fail "$bad of $sequential commands in a row did not exit 0"
  expected=stopped
  [[ $sequential_mode == alternate && $((sequential % 2)) == 0 ]] && expected=running
  if base_pid "$system" >/dev/null; then
    [[ $expected == running ]] || fail "$system: base runs after the last stop"
  else
    [[ $expected == stopped ]] || fail "$system: base stopped after the last start"
  fi
  echo "  time: $(((${t_end/[.,]/} - ${t_start/[.,]/}) / 1000)) ms; per command: $(percentiles <"$times")"
  echo "  agent before: VmRSS $before"
  echo "  agent after:  VmRSS $after"
}

# ------------------------------------------------------------ many clients

load_run() {
  local clients=$1 system pid c start_at out total
  system=$(system_name 1)
  pid=${agent_pids[0]}
  start_at=$(($(date +%s%3N) + 1500 + clients * 100))
  load_pids=()
  for ((c = 1; c <= clients; ++c)); do
    "$bin/agent_load" --to "TCP::$system" --base "$base_name" --in-flight "$in_flight" \
      --seconds "$load_seconds" --start-at "$start_at" >"$work/load.$clients.$c.out" 2>&1 &
    load_pids+=($!)
    note_pid agent_load $!
  done
  for c in "${load_pids[@]}"; do wait "$c" || fail "agent_load $c: not every command succeeded"; done
  load_pids=()
  total=0
  for ((c = 1; c <= clients; ++c)); do
    out=$work/load.$clients.$c.out
    grep -q '^pid=' "$out" || { fail "agent_load gave no figures: $(tail -3 "$out")"; continue; }
    echo "    $(grep '^agent_load: TCP' "$out" | cut -d' ' -f2-)"
    total=$(awk -v t="$total" -F'per_second=' '/^pid=/ { split($2, a, " "); print t + a[1] }' "$out")
  done
  echo "  $clients client process(es) x $in_flight in flight: $total commands/s in all; agent VmRSS $(footprint "$pid")"
}

load_phase() {
  ((load_seconds > 0)) || return 0
  if [[ ! -x $bin/agent_load ]]; then
    echo "== no $bin/agent_load (bench preset): commands per second not measured"
    return 0
  fi
  echo "== status queries (0x103) to one agent for $load_seconds s from concurrent clients"
  echo "  agent before: VmRSS $(footprint "${agent_pids[0]}")"
  local clients
  for clients in $load_clients; do load_run "$clients"; done
}
