# shellcheck shell=bash
# Sourced by the scripts that run a private nats-server for a while: the
# demo, the benchmarks and the packaging test.

# start_private_nats_server DIR [CONFIG]
# Starts nats-server on a free port of 127.0.0.1, with its ports file and
# its log (DIR/log) in DIR (and the configuration file CONFIG when given),
# and waits, at most 10 s, for the ports file.
# Sets nats_pid as soon as the server runs and nats_url once it listens.
# Returns 1 when no URL came within the wait; the caller reports it (the
# log is in DIR/log) and still stops nats_pid.
start_private_nats_server() {
  local dir=$1 config=()
  [ -z "${2:-}" ] || config=(-c "$2")
  mkdir -p "$dir"
  nats-server "${config[@]}" -a 127.0.0.1 -p -1 --ports_file_dir "$dir" >"$dir/log" 2>&1 &
  # shellcheck disable=SC2034  # read by the caller
  nats_pid=$!
  nats_url=
  for _ in $(seq 100); do
    nats_url=$(grep -so 'nats://[^"]*' "$dir/"*.ports | head -1 || true)
    [ -n "$nats_url" ] && return 0
    sleep 0.1
  done
  return 1
}

# stop_and_wait PID...
# Sends SIGTERM to each process given (empty ones are skipped) and waits
# for it; a process that is gone already is no error.
stop_and_wait() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 0
}
