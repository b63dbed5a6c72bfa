#!/bin/bash
# deb_test.sh CPACK BUILD_DIR
# Builds the Debian package, checks it with lintian, and installs, upgrades,
# removes and purges it on this machine (root only), with the default setup
# its first install writes: a local messaging server with generated
# passwords, which root and the group "talven" may use and no one else.
# Everything started is stopped again, and the package purged, whatever
# happens. Skipped (77) where it could harm an installation of the package.
set -u
cpack_command=$1
build=$2
package=talven-svctools

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to install a package"
for tool in dpkg lintian nats-server setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
dpkg -s "$package" >/dev/null 2>&1 && skip "$package is installed on this machine"
[ -e /etc/talven ] && skip "/etc/talven exists on this machine"
(exec 3<>/dev/tcp/127.0.0.1/942) 2>/dev/null && skip "port 942 of 127.0.0.1 is in use"
# shellcheck source=scripts/lib/nats-server.sh
source "$(dirname "$0")/../../scripts/lib/nats-server.sh"
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
unset WTLIPC_CONFIG

work=$(mktemp -d "${TMPDIR:-/tmp}/talven-deb.XXXXXX")
chmod 0755 "$work"
nats_pid=
group_existed=0
getent group talven >/dev/null && group_existed=1
failures=0

base_pid=
cleanup() {
  stop_agent_and_base
  [ -n "$base_pid" ] && kill -KILL "$base_pid" 2>/dev/null
  stop_and_wait "$nats_pid"
  dpkg -s "$package" >/dev/null 2>&1 && dpkg -P "$package" >/dev/null 2>&1
  [ "$group_existed" -eq 1 ] || delgroup --system --quiet talven >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

mode_of() { stat -c '%a %U:%G' "$1" 2>/dev/null; }
# As the user nobody, with the operators' group or without it.
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
as_operator() {
  setpriv --reuid=nobody --regid=nogroup --groups="$(getent group talven | cut -d: -f3)" -- "$@"
}

# Two versions, to upgrade from the one to the other.
for version in 1.0.0 1.0.1; do
  "$cpack_command" --config "$build/CPackConfig.cmake" -B "$work/pkg-$version" \
    -D CPACK_PACKAGE_VERSION=$version >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack $version"; exit 1; }
done
first=$(ls "$work"/pkg-1.0.0/*.deb)
second=$(ls "$work"/pkg-1.0.1/*.deb)

lintian --fail-on error,warning --display-info --tag-display-limit 0 "$first" >"$work/lintian" 2>&1 ||
  { fail "lintian finds errors or warnings"; cat "$work/lintian"; }
grep 'hardening-no' "$work/lintian" && fail "the programs are built without Debian's hardening"

dpkg -i "$first" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; echo "FAIL: dpkg -i"; exit 1; }

# The default setup: who may read what.
for expected in "/etc/talven/local/agent.password 600 root:root" \
                "/etc/talven/local/nats-server.conf 600 root:root" \
                "/etc/talven/local/operator.password 640 root:talven"; do
  read -r file want_mode want_owner <<<"$expected"
  [ "$(mode_of "$file")" = "$want_mode $want_owner" ] ||
    fail "$file is $(mode_of "$file"), expected $want_mode $want_owner"
done
as_operator cat /etc/talven/local/agent.password >/dev/null 2>&1 && fail "an operator reads the agent's password"
grep -q "$(cat /etc/talven/local/operator.password)" /etc/talven/local/nats-server.conf ||
  fail "the server does not know the operator's password"
[ "$(cat /etc/talven/local/agent.password)" != "$(cat /etc/talven/local/operator.password)" ] ||
  fail "the agent and the operators share a password"
expect_exit 0 "svcagentd --check of the default configuration" \
  svcagentd --check --config /etc/talven/svcagent.toml
# The server listens where only root, or the server given the right, may.
grep -qx 'listen: "127.0.0.1:942"' /etc/talven/local/nats-server.conf ||
  fail "the local server is not on the privileged port 942"
grep -q 'allow_responses' /etc/talven/local/nats-server.conf &&
  fail "the agent's answers hang on allow_responses, which an earlier message uses up"

# The local server as its unit runs it, and the agent with one base.
nats-server -c /etc/talven/local/nats-server.conf >"$work/nats.log" 2>&1 &
nats_pid=$!
for _ in $(seq 100); do
  grep -q "Server is ready" "$work/nats.log" && break
  sleep 0.1
done
grep -q "Server is ready" "$work/nats.log" || { cat "$work/nats.log"; fail "the local server did not start"; }
cp /etc/talven/svcagent.toml "$work/agent.toml"
cat >>"$work/agent.toml" <<'TOML'
[[base]]
name = "SLEEPER"
backend = "process"
[[base.process]]
command = ["/bin/sleep", "600"]
TOML
start_agent /usr/sbin/svcagentd "$work/agent.toml"
base_runs() { [ -n "$(ps -o pid= --ppid "$agent_pid" | xargs -r ps -o stat= -p | grep -v Z)" ]; }
target="/N:TCP::$(hostname)"

cd "$work" || exit 1
expect_exit 0 "svcup as root" svcup "$target" /BASE:SLEEPER /BATCH
base_runs || fail "svcup as root started nothing"
# Someone outside the group can neither use the tools nor talk to the server.
expect_exit 2 "svcdown as a user outside the group" as_nobody svcdown "$target" /BASE:SLEEPER /BATCH
base_runs || fail "a user outside the group stopped the base"
# The server closes the connection after its error; cat shows all it sent.
# Asked up to three times: once in a while the first read came back empty,
# which says nothing either way; an answer without the violation fails.
reply=
for _ in 1 2 3; do
  reply=$(as_nobody timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/942
    printf "CONNECT {\"verbose\":false}\r\nSUB talven.> 1\r\nPING\r\n" >&3; cat <&3' 2>&1)
  [ -n "$reply" ] && break
  sleep 0.5
done
case "$reply" in
  *"Authorization Violation"*) ;;
  *) fail "a client without credentials was not refused: $reply" ;;
esac
# A member of the group may.
expect_exit 0 "svcdown as an operator" as_operator svcdown "$target" /BASE:SLEEPER /BATCH
base_runs && fail "an operator's svcdown left the base running"
expect_exit 0 "svcup as an operator" as_operator svcup "$target" /BASE:SLEEPER /BATCH
base_runs || fail "an operator's svcup started nothing"
expect_exit 0 "svcstat as an operator" as_operator svcstat "$target" /BASE:SLEEPER /BATCH
grep -q "SLEEPER	running" "$work/out" || { fail "svcstat does not show SLEEPER running"; cat "$work/out"; }
cd / || exit 1

# An upgrade keeps the credentials and the configuration.
sums_before=$(sha256sum /etc/talven/local/* /etc/talven/*.toml)
dpkg -i "$second" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "upgrade to 1.0.1"; }
[ "$(sha256sum /etc/talven/local/* /etc/talven/*.toml)" = "$sums_before" ] ||
  fail "the upgrade changed the credentials or the configuration"

# A setup as versions before 1.1 wrote it, on 127.0.0.1:4223 where any user
# may listen: the files nobody changed move to 942 with their passwords and
# the agent's bases; an edited one stays as it is, with a notice, and the
# library sends its password nowhere near the old port.
agent_password=$(cat /etc/talven/local/agent.password)
operator_password=$(cat /etc/talven/local/operator.password)
cat >/etc/talven/local/nats-server.conf <<CONF
# The messaging server of this system alone (talven-nats.service), written
# by the talven-svctools package at its first install; it holds passwords
# and stays readable by root only. See svcagentd(8).
listen: "127.0.0.1:4223"
authorization {
  users: [
    # The agent serves its nodes and answers the requests it receives.
    { user: "svcagent", password: "$agent_password", permissions: {
        publish: { allow: ["talven.addr.*.*._NetMgr"] }
        subscribe: { allow: ["talven.sys.>", "talven.addr.>", "talven.inbox.svcagent.>"] }
        allow_responses: true
    } }
    # Operators (root and the group "talven") send commands, ask for states
    # and read only the replies to their own inbox.
    { user: "operator", password: "$operator_password", permissions: {
        publish: { allow: ["talven.sys.*._SvcMgr", "talven.addr.*.*._SvcMgr",
                           "talven.sys.*._SvcStat", "talven.addr.*.*._SvcStat",
                           "talven.sys.*._NetMgr", "talven.addr.*.*._NetMgr"] }
        subscribe: { allow: ["talven.inbox.operator.>",
                             "talven.sys.*._SvcDownBatch", "talven.sys.*._SvcUpBatch",
                             "talven.sys.*._SvcStatBatch", "talven.addr.*.*._SvcDownBatch",
                             "talven.addr.*.*._SvcUpBatch", "talven.addr.*.*._SvcStatBatch"] }
    } }
  ]
}
CONF
sed -i 's|nats://127.0.0.1:942|nats://127.0.0.1:4223|' /etc/talven/svcagent.toml /etc/talven/wtlipc.toml
printf '[[base]]\nname = "SLEEPER"\nbackend = "process"\n[[base.process]]\ncommand = ["/bin/sleep", "600"]\n' \
  >>/etc/talven/svcagent.toml
printf '# edited by hand\n' >>/etc/talven/wtlipc.toml
client_before=$(sha256sum </etc/talven/wtlipc.toml)
dpkg -i "$second" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "reinstall over a 1.0 setup"; }
grep -qx 'listen: "127.0.0.1:942"' /etc/talven/local/nats-server.conf ||
  fail "the server's configuration was not moved to port 942"
grep -q 'allow_responses' /etc/talven/local/nats-server.conf && fail "allow_responses was kept"
grep -q "$agent_password" /etc/talven/local/nats-server.conf &&
  grep -q "$operator_password" /etc/talven/local/nats-server.conf ||
  fail "the move lost the generated passwords"
[ "$(mode_of /etc/talven/local/nats-server.conf)" = "600 root:root" ] ||
  fail "the moved server configuration is $(mode_of /etc/talven/local/nats-server.conf)"
grep -qx 'servers = \["nats://127.0.0.1:942"\]' /etc/talven/svcagent.toml ||
  fail "the agent's configuration was not moved to port 942"
grep -qx 'name = "SLEEPER"' /etc/talven/svcagent.toml || fail "the move lost the agent's bases"
expect_exit 0 "svcagentd --check of the moved configuration" \
  svcagentd --check --config /etc/talven/svcagent.toml
[ "$(sha256sum </etc/talven/wtlipc.toml)" = "$client_before" ] ||
  fail "the edited tools' configuration was changed"
grep -q "/etc/talven/wtlipc.toml was changed" "$work/dpkg.log" ||
  { fail "no notice for the edited tools' configuration"; cat "$work/dpkg.log"; }
cd "$work" || exit 1
expect_exit 2 "svcstat over the old port" svcstat "$target" /BASE:SLEEPER /BATCH
grep -q "a password would go to 127.0.0.1:4223" "$work/out" ||
  { fail "the tools' refusal of the old port does not say why"; cat "$work/out"; }
cd / || exit 1
unset agent_password operator_password

# Remove keeps configuration, credentials, state and logs, and the base
# running; purge drops them, and stops the base whose state it deletes.
base_pid=$(ps -o pid= --ppid "$agent_pid" | head -n 1 | tr -d ' ')
[ -n "$base_pid" ] || fail "no base runs before the removal"
stop_and_wait "$agent_pid"
agent_pid=
dpkg -r "$package" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ -e /usr/bin/svcdown ] && fail "dpkg -r left /usr/bin/svcdown"
for kept in /etc/talven/local/agent.password /etc/talven/svcagent.toml /var/lib/talven/svcagent; do
  [ -e "$kept" ] || fail "dpkg -r removed $kept"
done
base_runs_on() {
  local line
  line=$(cat "/proc/$base_pid/stat" 2>/dev/null) || return 1
  line=${line##*) }
  [ "${line%% *}" != Z ]
}
base_runs_on || fail "dpkg -r stopped the base"
dpkg -P "$package" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
grep -q "stopping the processes the agent started, whose state purge deletes: $base_pid " \
  "$work/dpkg.log" || { fail "purge does not say it stops the base"; cat "$work/dpkg.log"; }
for _ in $(seq 50); do
  base_runs_on || break
  sleep 0.1
done
base_runs_on && fail "purge left the base running without its state"
for gone in /etc/talven /var/lib/talven /var/log/talven; do
  [ -e "$gone" ] && fail "purge left $gone"
done

if [ "$failures" -ne 0 ]; then
  echo "--- agent"; cat "$work/agent.err"
  exit 1
fi
echo "the package installs, upgrades and purges cleanly"
