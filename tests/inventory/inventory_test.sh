#!/usr/bin/env bash
# talven-fleet on a small inventory (three cluster nodes on three systems, a
# station, three people in two groups): the servers and the agents accept
# what it writes, the modes are right, a second run changes nothing, a
# fourth system changes only the files it must, an edited file is found and
# an inventory naming a system or an address twice is refused at its line.
#
#   inventory_test.sh BIN FIXTURES
set -uo pipefail

BIN=$1
FIXTURES=$2
if ! command -v nats-server >/dev/null || ! command -v openssl >/dev/null; then
  echo "SKIP: nats-server and openssl are needed"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The fixture, with every host's files under $work/hosts/HOST.
cp "$FIXTURES"/rules.toml "$FIXTURES"/bases.toml "$work/"
sed "/^\[fleet\]$/a config_directory = \"$work/hosts/{host}/talven\"\\
server_directory = \"$work/hosts/{host}/nats\"\\
state_directory = \"$work/hosts/{host}/state\"\\
log_directory = \"$work/hosts/{host}/log\"" "$FIXTURES/inventory.toml" >"$work/inventory.toml"
out=$work/out

generate() { "$BIN/talven-fleet" "$work/inventory.toml" "$out" >"$work/run.out" 2>&1; }
# The files of the hosts as they are now: "HOST/PATH DIGEST".
digests() { (cd "$out" && find . -path ./ca -prune -o -type f ! -name manifest -print0 | sort -z |
  xargs -0 sha256sum | awk '{ print $2, $1 }'); }
# Copies a host's files to their places, as an operator copies them.
install_host() { mkdir -p "$work/hosts/$1" && cp -a "$out/$1$work/hosts/$1/." "$work/hosts/$1/"; }

"$BIN/talven-fleet" --version | grep -q "^talven-fleet [0-9]" || fail "--version"
"$BIN/talven-fleet" "$work/inventory.toml" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a missing output directory is not a usage error"
generate || { cat "$work/run.out"; fail "the generator failed"; exit 1; }

# ---- the servers and the agents take the files --------------------------
for host in sys1 sys2 sys3 admin1; do install_host "$host"; done
for host in sys1 sys2 sys3; do
  nats-server -t -c "$work/hosts/$host/nats/nats-server.conf" >"$work/t.out" 2>&1 ||
    { fail "nats-server refuses $host's configuration"; cat "$work/t.out"; }
  openssl verify -CAfile "$work/hosts/$host/nats/ca.pem" "$work/hosts/$host/nats/server-cert.pem" \
    >/dev/null 2>&1 || fail "$host's server certificate does not chain to the CA"
done
openssl x509 -noout -ext subjectAltName,extendedKeyUsage -in "$work/hosts/sys2/nats/server-cert.pem" \
  >"$work/ext.out" 2>&1
if ! grep -q "IP Address:10.1.0.2, DNS:sys2.example.org" "$work/ext.out" ||
  ! grep -q "TLS Web Server Authentication, TLS Web Client Authentication" "$work/ext.out"; then
  fail "sys2's server certificate lacks its names or usages"
  cat "$work/ext.out"
fi
openssl x509 -noout -ext subjectAltName -in "$work/hosts/admin1/talven/carol-cert.pem" |
  grep -q "email:carol@example.org" || fail "carol's certificate does not name her user"
for host in sys1 sys2 sys3 admin1; do
  mkdir -p "$work/hosts/$host/state" "$work/hosts/$host/log"
  "$BIN/svcagentd" --check --config "$work/hosts/$host/talven/svcagent.toml" >"$work/check.out" 2>&1 ||
    { fail "svcagentd --check refuses $host's configuration"; cat "$work/check.out"; }
done
grep -q "valid (1 base)" <("$BIN/svcagentd" --check --config "$work/hosts/sys1/talven/svcagent.toml" 2>&1) ||
  fail "sys1's agent does not have the bases of its bases file"
# Each agent may serve only its own name and addresses, in the library's
# escaping.
grep -q "'talven.sys._SYS2.>', 'talven.addr._TCP._sys2_2Eexample_2Eorg.>', 'talven.addr._TCP._10_2E1_2E0_2E2.>', 'talven.inbox.sys2.>'" \
  "$work/hosts/sys1/nats/nats-server.conf" || fail "sys2's agent's permissions are not its own subjects"

# ---- modes ---------------------------------------------------------------
# PATH under $out, its mode.
while read -r path mode; do
  [ "$(stat -c %a "$out/$path")" = "$mode" ] || fail "$path: mode $(stat -c %a "$out/$path"), expected $mode"
done <<MODES
. 700
ca 700
ca/ca-key.pem 600
sys1 700
sys1$work/hosts/sys1/nats/server-key.pem 600
sys1$work/hosts/sys1/nats/nats-server.conf 644
sys1$work/hosts/sys1/talven/svcagent.key 600
sys1$work/hosts/sys1/talven/agent-key.pem 600
sys1$work/hosts/sys1/talven/agent-cert.pem 644
sys1$work/hosts/sys1/talven/authorized_keys 644
sys1$work/hosts/sys1/talven/known_systems 644
sys1$work/hosts/sys1/talven 755
admin1$work/hosts/admin1/talven/alice-key.pem 600
admin1$work/hosts/admin1/talven/wtlipc.toml 644
MODES
grep -rq "PRIVATE KEY\|ed25519-private" "$work/run.out" && fail "a private key was printed"

# ---- a second run changes nothing ------------------------------------------
digests >"$work/before"
generate || fail "the second run failed"
grep -qx "nothing changed" "$work/run.out" || { fail "the second run changed files"; cat "$work/run.out"; }
digests | cmp -s - "$work/before" || fail "the second run rewrote files"

# ---- a fourth system -------------------------------------------------------
cat >>"$work/inventory.toml" <<'SYS4'

[[system]]
host = "sys4"
address = "10.1.0.4"
SYS4
generate || { cat "$work/run.out"; fail "the run with sys4 failed"; }
# What changed: every file of sys4, each node's server configuration, each
# agent's known_systems; no key or certificate was made anew.
digests >"$work/after"
changed=$(join -a 2 "$work/before" "$work/after" | awk 'NF == 2 || $2 != $3 { print $1 }' |
  sed -e "s#$work/hosts/[a-z0-9]*/#/#" -e '/^\.\/sys4\//d' | sort | tr '\n' ' ')
expected="./admin1/talven/known_systems ./sys1/nats/nats-server.conf ./sys1/talven/known_systems ./sys2/nats/nats-server.conf ./sys2/talven/known_systems ./sys3/nats/nats-server.conf ./sys3/talven/known_systems "
[ "$changed" = "$expected" ] || fail "adding sys4 changed: $changed; expected: $expected"
grep -q "^sys4: new host" "$work/run.out" || fail "sys4 is not reported as new"
grep -A3 "^admin1: changed" "$work/run.out" | grep -q "then: systemctl restart svcagentd" ||
  { fail "admin1's agent is not told to restart for its known_systems"; cat "$work/run.out"; }
grep -A5 "^sys2: changed" "$work/run.out" | grep -q "then: nats-server --signal reload" ||
  fail "sys2's server is not told to reload"
install_host sys4
mkdir -p "$work/hosts/sys4/state" "$work/hosts/sys4/log"
"$BIN/svcagentd" --check --config "$work/hosts/sys4/talven/svcagent.toml" >"$work/check.out" 2>&1 ||
  { fail "svcagentd --check refuses sys4's configuration"; cat "$work/check.out"; }

# ---- --check finds an edited file ----------------------------------------
"$BIN/talven-fleet" --check "$work/inventory.toml" "$out" >"$work/check.out" 2>&1 ||
  { fail "--check refuses what was just written"; cat "$work/check.out"; }
echo "# by hand" >>"$out/sys2$work/hosts/sys2/talven/svcagent.toml"
chmod 640 "$out/sys3$work/hosts/sys3/talven/agent-key.pem"
"$BIN/talven-fleet" --check "$work/inventory.toml" "$out" >"$work/check.out" 2>&1 &&
  fail "--check passes an edited file"
if ! grep -q "^sys2: $work/hosts/sys2/talven/svcagent.toml: edited since it was written$" "$work/check.out" ||
  ! grep -q "^sys3: $work/hosts/sys3/talven/agent-key.pem: mode 640, expected 600$" "$work/check.out"; then
  fail "--check does not name the edited files"
  cat "$work/check.out"
fi

# ---- an inventory naming a thing twice -------------------------------------
# WHAT, the lines appended, the problem expected.
while IFS='|' read -r what added expected; do
  cp "$work/inventory.toml" "$work/bad.toml"
  printf '%b' "$added" >>"$work/bad.toml"
  line=$(($(wc -l <"$work/inventory.toml") + 2))
  "$BIN/talven-fleet" --check "$work/bad.toml" "$out" >"$work/bad.out" 2>&1 && fail "$what: accepted"
  grep -qF "$work/bad.toml:$line: $expected" "$work/bad.out" ||
    { fail "$what: not refused at line $line"; cat "$work/bad.out"; }
done <<'CASES'
a system name twice|\n[[system]]\nhost = "sys5"\nname = "SYS2"\naddress = "10.1.0.5"\n|system.name: the system name "SYS2" is listed already on line
an address twice|\n[[system]]\nhost = "sys5"\naddress = "10.1.0.3"\n|system.address: the address "10.1.0.3" is listed already on line
a station's address taken|\n[[station]]\nhost = "admin2"\naddress = "10.1.0.1"\npeople = ["bob"]\n|station.address: the address "10.1.0.1" is listed already on line
a host twice|\n[[system]]\nhost = "sys1"\nname = "OTHER"\naddress = "10.1.0.5"\n|system.host: the host "sys1" is listed already on line
a person named as a host|\n[[person]]\nname = "sys2"\n|person.name: "sys2" is the host on line
CASES

# ---- a Windows station -------------------------------------------------------
cat >>"$work/inventory.toml" <<'WINDOWS'

[[station]]
host = "win1"
platform = "windows"
address = "10.1.0.20"
people = ["dave"]

[[person]]
name = "dave"
groups = ["operators"]
keys = ["ed25519 4a5ae77ccb31f0312aaa38073e5af6c1ead6cb7d9707a072054197c1b087bf33 dave"]
nkey = "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4"
WINDOWS
generate || { cat "$work/run.out"; fail "the run with a Windows station failed"; }
windows=$out/win1/talven/wtlipc.toml
if ! grep -q "^servers = \['nats://10.1.0.1:4222'" "$windows" || ! grep -q "^nkey_seed = 'dave.nk'" "$windows" ||
  grep -q "^\[tls\]" "$windows"; then
  fail "the Windows station's file is not NKey without TLS"
  cat "$windows"
fi
[ -f "$out/win1/talven/known_systems" ] || fail "the Windows station has no known_systems"
nats-server -t -c "$out/sys1$work/hosts/sys1/nats/nats-server.conf" >"$work/t.out" 2>&1 ||
  { fail "nats-server refuses the configuration with an NKey user"; cat "$work/t.out"; }
grep -q "nkey: 'UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4'" \
  "$out/sys1$work/hosts/sys1/nats/nats-server.conf" || fail "dave's NKey is not a user of the servers"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "PASS"
