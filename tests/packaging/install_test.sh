#!/bin/bash
# install_test.sh CMAKE BUILD_DIR
# Installs BUILD_DIR into a temporary prefix, then runs the installed
# programs: usage, and stop and start of a real base through the installed
# agent and a private nats-server. Everything started is stopped again, by
# process id, whatever happens.
set -u
cmake_command=$1
build=$2
command -v nats-server >/dev/null || { echo "SKIP: nats-server is not installed"; exit 77; }
# shellcheck source=scripts/lib/nats-server.sh
source "$(dirname "$0")/../../scripts/lib/nats-server.sh"
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/talven-install.XXXXXX")
prefix=$work/prefix
nats_pid=
failures=0

cleanup() {
  stop_agent_and_base
  stop_and_wait "$nats_pid"
  rm -rf "$work"
}
trap cleanup EXIT

"$cmake_command" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }

# What goes where.
for file in bin/svcdown bin/svcup bin/svcstat bin/talven-keygen bin/talven-fleet sbin/svcagentd lib/talven/libwtlipc32.so \
            lib/systemd/system/svcagentd.service share/man/man1/svcdown.1.gz \
            share/man/man1/svcup.1.gz share/man/man1/svcstat.1.gz share/man/man8/svcagentd.8.gz \
            share/man/man5/svcagent.toml.5.gz share/man/man1/talven-keygen.1.gz \
            share/man/man1/talven-fleet.1.gz \
            share/man/man5/talven-keys.5.gz \
            share/doc/talven-svctools/examples/svcagent.toml.example; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
grep -qx "ExecStart=$prefix/sbin/svcagentd --config /etc/talven/svcagent.toml" \
  "$prefix/lib/systemd/system/svcagentd.service" || fail "the unit does not name the installed agent"

# A private server on a port of its own choosing.
mkdir -p "$work/state" "$work/logs"
start_private_nats_server "$work/nats" ||
  { cat "$work/nats/log"; echo "FAIL: nats-server did not start"; exit 1; }
url=$nats_url

cat >"$work/agent.toml" <<TOML
state_directory = "$work/state"
log_directory = "$work/logs"
allow_unauthenticated = true
[messaging]
servers = ["$url"]
[messaging.system]
name = "INSTALLED"
addresses = ["TCP::installed.test"]
[[base]]
name = "SLEEPER"
backend = "process"
[[base.process]]
command = ["/bin/sleep", "600"]
TOML
printf 'servers = ["%s"]\n[system]\nname = "INSTALLED"\n' "$url" >"$work/client.toml"
export WTLIPC_CONFIG=$work/client.toml

expect_exit 0 "svcagentd --check" "$prefix/sbin/svcagentd" --check --config "$work/agent.toml"
start_agent "$prefix/sbin/svcagentd" "$work/agent.toml"

"$prefix/bin/svcdown" '/?' >"$work/usage" 2>&1
usage_exit=$?
[ "$usage_exit" -eq 1 ] || fail "svcdown /?: exit $usage_exit, expected 1"
grep -q "SVCDOWN /N:Network_Type::Network_Address /BASE:ServiceBase" "$work/usage" ||
  fail "svcdown /? shows no usage text"
expect_exit 1 "svcup /?" "$prefix/bin/svcup" '/?'

# Stop and start a real base. The installed programs load the installed
# networked library (the usage loads none).
rm -f "$prefix/bin/SYSNAME.OUT"
LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld "$prefix/bin/svcup" /N:TCP::installed.test /BASE:SLEEPER /BATCH
start_exit=$?
[ "$start_exit" -eq 0 ] || fail "svcup of SLEEPER: exit $start_exit, expected 0"
loaded=$(grep -ho "calling init: [^ ]*libwtlipc32.so" "$work"/ld.* | head -1 | sed 's/calling init: //')
case "$loaded" in
  "$prefix"/*) ;;
  *) fail "svcup loaded '$loaded', not a library of $prefix" ;;
esac
[ -n "$loaded" ] && nm -D --defined-only "$loaded" | grep -q WtlipcIsLocalAddress ||
  fail "the library loaded is not the networked one"
expect_exit 0 "svcstat of SLEEPER" "$prefix/bin/svcstat" /N:TCP::installed.test /BASE:SLEEPER /BATCH
[ "$(cat "$prefix/bin/SYSNAME.OUT" 2>/dev/null)" = "INSTALLED" ] || fail "SYSNAME.OUT does not name INSTALLED"
[ -n "$(ps -o pid= --ppid "$agent_pid")" ] || fail "svcup started no process"
expect_exit 0 "svcdown of SLEEPER" "$prefix/bin/svcdown" /N:TCP::installed.test /BASE:SLEEPER /BATCH
[ -z "$(ps -o pid= --ppid "$agent_pid" | xargs -r ps -o pid= -o stat= -p | grep -v Z)" ] ||
  fail "svcdown left a process running"
expect_exit 5 "svcdown of an unknown base" "$prefix/bin/svcdown" /N:TCP::installed.test /BASE:NOPE /BATCH

if [ "$failures" -ne 0 ]; then
  echo "--- agent"; cat "$work/agent.err"
  exit 1
fi
echo "installed programs work"
