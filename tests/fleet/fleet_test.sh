#!/usr/bin/env bash
# The tools and agents across the systems of netns-harness.sh.
#   fleet_test.sh CASE BIN
# CASE: routing, node-kill, link-cut, agent-restart, server-restart, security,
# signing, status.
# BIN: the build's bin/ directory. Exit 0 pass, 1 fail, 77 skipped (not root,
# no network namespaces). Every step prints what it checked.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
HARNESS=$HERE/netns-harness.sh
CASE=${1:?case}
export BIN=${2:?bin directory}
DIR=

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL [$CASE]: $*"
  [ -n "$DIR" ] && for f in "$DIR"/*/agent.err; do
    echo "--- $f (last lines)"
    tail -n 15 "$f"
  done
  exit 1
}
pass() { echo "ok   [$CASE] $*"; }

[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null && ip netns list >/dev/null 2>&1 || skip "ip netns is not available"
command -v nats-server >/dev/null || skip "nats-server is not installed"

h() {
  local command=$1
  shift
  "$HARNESS" "$command" "$DIR" "$@"
}

# Tears the fleet down, also after a failure, and checks nothing is left.
teardown() {
  local code=$? prefix
  prefix=$(sed -n 's/^PREFIX=//p' "$DIR/fleet.env" 2>/dev/null || true)
  "$HARNESS" down "$DIR" || { echo "FAIL [$CASE]: an agent or server reported an error"; code=1; }
  if [ -n "$prefix" ] && ip netns list | grep -q "^$prefix-"; then
    echo "FAIL [$CASE]: namespaces left behind: $(ip netns list | grep "^$prefix-" | tr '\n' ' ')"
    code=1
  fi
  exit "$code"
}

up() {
  "$HARNESS" cleanup-stale
  DIR=$(mktemp -d /tmp/fleet-test.XXXXXX)
  trap teardown EXIT
  trap 'exit 130' INT TERM
  h up "$@" >/dev/null || fail "the fleet did not come up"
}

now_ms() { date +%s%3N; }

# tool SYS PROGRAM BASE ADDRESS [args]: its exit code on stdout.
tool() {
  local where=$1 program=$2 base=$3 target=$4
  shift 4
  local code=0
  h tool "$where" "$program" "/N:TCP::$target" "/BASE:$base" /BATCH "$@" >/dev/null 2>&1 || code=$?
  echo "$code"
}

expect_tool() {
  local want=$1 got
  shift
  got=$(tool "$@")
  [[ " $want " == *" $got "* ]] || fail "$* exited $got, expected $want"
  echo "$got"
}

# A process that runs (a zombie does not: orphans may wait long for a reaper).
lives() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
running() { h running "$1" "$2" | tr '\n' ' ' | sed 's/ $//'; }
sysname_out() { cat "$DIR/admin/tools/SYSNAME.OUT" 2>/dev/null || true; }

expect_running() {
  local where=$1 base=$2 pids
  pids=$(running "$where" "$base")
  [ -n "$pids" ] || fail "$base on $where does not run"
  echo "$pids"
}
expect_stopped() {
  local pids
  pids=$(running "$1" "$2")
  [ -z "$pids" ] || fail "$2 on $1 still runs ($pids)"
}

# Waits (bounded) until the agent of SYS has audited COUNT commands.
wait_audits() {
  local where=$1 command=$2 base=$3 count=$4
  for _ in $(seq 100); do
    [ "$(h audits "$where" "$command" "$base")" -ge "$count" ] && return 0
    sleep 0.1
  done
}

# ---- cases -------------------------------------------------------------

# svcdown stops WEB on sys2 only, named by its address and by its host name;
# the report names sys2 as its "NetMgr" does; svcup brings it back.
case_routing() {
  up
  local ip2 form target others before after
  ip2=$(h ip sys2)
  for form in address hostname; do
    if [ "$form" = address ]; then target=$ip2; else target=$(h host sys2); fi
    before=$(expect_running sys2 WEB)
    others="$(expect_running sys1 WEB) $(expect_running sys3 WEB) $(expect_running sys2 SLOW)"
    expect_tool 0 admin svcdown WEB "$target" >/dev/null
    [ "$(sysname_out)" = SYS2 ] || fail "SYSNAME.OUT says '$(sysname_out)', expected SYS2"
    expect_stopped sys2 WEB
    lives "$before" && fail "WEB's process $before on sys2 still exists"
    [ "$(expect_running sys1 WEB) $(expect_running sys3 WEB) $(expect_running sys2 SLOW)" = "$others" ] ||
      fail "another base changed: $others"
    pass "svcdown /N:TCP::$target ($form) stopped WEB on sys2 (pid $before) and nothing else; report names SYS2"
    expect_tool 0 admin svcup WEB "$target" >/dev/null
    after=$(expect_running sys2 WEB)
    [ "$after" != "$before" ] || fail "svcup did not start a new process"
    pass "svcup /N:TCP::$target started WEB on sys2 again (pid $after)"
  done
  # Run interactively, the report names the system.
  local report
  report=$(h tool admin svcdown "/N:TCP::$ip2" /BASE:WEB 2>&1 || true)
  [[ $report == *"WEB"*"SYS2"* ]] || fail "interactive report: $report"
  pass "interactive report: $report"
  expect_tool 0 admin svcup WEB "$ip2" >/dev/null
}

# The node the admin's svcdown is connected to dies while the agent stops
# SLOW (3 s): the run ends with 0 or 4, in bounded time, and the agent ran
# the stop once.
case_node_kill() {
  up
  local ip2 pid node="" start code
  ip2=$(h ip sys2)
  start=$(now_ms)
  h tool admin svcdown "/N:TCP::$ip2" /BASE:SLOW /BATCH >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    node=$(h exec admin ss -Htnp state established '( dport = :4222 )' 2>/dev/null |
      awk '/"svcdown"/ {split($4, a, ":"); print a[1]; exit}')
    [ -n "$node" ] && break
    sleep 0.05
  done
  [ -n "$node" ] || fail "could not see svcdown's connection"
  sleep 0.5  # the stop is under way on sys2
  local victim
  for victim in sys1 sys2 sys3; do [ "$(h ip "$victim")" = "$node" ] && break; done
  h nats-stop "$victim" KILL
  code=0
  wait "$pid" || code=$?
  echo "     svcdown ended with $code after $(($(now_ms) - start)) ms; its node $victim was killed mid-run"
  [ "$code" = 0 ] || [ "$code" = 4 ] || fail "svcdown exited $code, expected 0 or 4"
  wait_audits sys2 stop SLOW 1
  sleep 1
  [ "$(h audits sys2 stop SLOW)" = 1 ] || fail "the stop ran $(h audits sys2 stop SLOW) times"
  expect_stopped sys2 SLOW
  pass "svcdown exited $code, the stop ran once, SLOW on sys2 is stopped"
  h nats-start "$victim"
  h wait-cluster
  for where in sys1 sys2 sys3; do h wait-agent "$where"; done
  expect_tool 0 admin svcup SLOW "$ip2" >/dev/null
  expect_running sys2 SLOW >/dev/null
  pass "node $victim back: svcup works"
}

# sys2's link is cut: exit 4 within the tool's time-out; once it is back, the
# next command works.
case_link_cut() {
  up
  local ip2 start pids elapsed
  ip2=$(h ip sys2)
  pids=$(expect_running sys2 WEB)
  h link sys2 down
  start=$(now_ms)
  expect_tool 4 admin svcdown WEB "$ip2" >/dev/null
  elapsed=$(($(now_ms) - start))
  pass "link down: svcdown exited 4 after $elapsed ms"
  # Once the servers dropped the cut system, requests to it fail at once:
  # when that is, is printed for the production guide, not judged.
  local probe took
  for probe in 1 2 3 4; do
    took=$(now_ms)
    expect_tool 4 admin svcdown WEB "$ip2" >/dev/null
    took=$(($(now_ms) - took))
    if [ "$took" -lt 2000 ]; then
      echo "     requests to the cut system fail at once ($took ms) $(($(now_ms) - start)) ms after the cut"
      break
    fi
    echo "     a request $(($(now_ms) - start)) ms after the cut still waited $took ms"
  done
  [ "$(running sys2 WEB)" = "$pids" ] || fail "WEB on sys2 changed while cut off"
  h link sys2 up
  start=$(now_ms)
  h wait-cluster
  echo "     cluster whole again $(($(now_ms) - start)) ms after the link came back"
  h wait-agent sys2
  echo "     sys2's agent answered again $(($(now_ms) - start)) ms after the link came back"
  expect_tool 0 admin svcdown WEB "$ip2" >/dev/null
  expect_stopped sys2 WEB
  expect_tool 0 admin svcup WEB "$ip2" >/dev/null
  sleep 2  # a stop held up on the cut link would show now
  expect_running sys2 WEB >/dev/null
  pass "link up: svcdown and svcup work, WEB runs"
}

# sys2's agent is killed: its bases keep running, commands fail with 4; a new
# agent manages them again.
case_agent_restart() {
  up
  local ip2 web slow
  ip2=$(h ip sys2)
  web=$(expect_running sys2 WEB)
  slow=$(expect_running sys2 SLOW)
  h agent-kill sys2 KILL
  [ "$(running sys2 WEB)" = "$web" ] && [ "$(running sys2 SLOW)" = "$slow" ] ||
    fail "the bases did not survive the agent"
  expect_tool 4 admin svcdown WEB "$ip2" >/dev/null
  pass "agent killed: WEB ($web) and SLOW ($slow) run on, svcdown exits 4"
  h agent-start sys2
  h wait-agent sys2
  expect_tool 0 admin svcdown WEB "$ip2" >/dev/null
  expect_stopped sys2 WEB
  lives "$web" && fail "the old WEB process $web survived the new agent's stop"
  expect_tool 0 admin svcup WEB "$ip2" >/dev/null
  expect_running sys2 WEB >/dev/null
  pass "new agent: stopped the old WEB process and started a new one"
}

# A node, then the whole cluster, restarts: agents register again and
# commands work again. How long that takes is printed, not judged.
case_server_restart() {
  up
  local which nodes start where
  for which in sys2 all; do
    if [ "$which" = all ]; then nodes="sys1 sys2 sys3"; else nodes=$which; fi
    for where in $nodes; do h nats-stop "$where" TERM; done
    start=$(now_ms)
    for where in $nodes; do h nats-start "$where"; done
    h wait-cluster
    for where in sys1 sys2 sys3; do h wait-agent "$where"; done
    echo "     restart of $which: every agent answers $(($(now_ms) - start)) ms after the servers were started again"
    for where in sys1 sys2 sys3; do
      expect_tool 0 admin svcdown WEB "$(h ip "$where")" >/dev/null
      expect_stopped "$where" WEB
      expect_tool 0 admin svcup WEB "$(h ip "$where")" >/dev/null
    done
    pass "after the restart of $which every system's WEB stops and starts"
  done
}

# The files every host runs are talven-fleet's, as it wrote them: its own
# check finds none edited, and each copy on a host is the generated file
# with its mode.
check_generated() {
  local mode host path count=0
  "$BIN/talven-fleet" --check "$DIR/inventory/fleet.toml" "$DIR/generated" >/dev/null ||
    fail "talven-fleet --check refuses the fleet's files"
  while read -r mode _ host path; do
    cmp -s "$DIR/generated/$host$path" "$path" && [ "$(stat -c %a "$path")" = "$mode" ] ||
      fail "$host: $path is not the file talven-fleet wrote"
    count=$((count + 1))
  done <"$DIR/generated/manifest"
  [ "$count" -gt 0 ] || fail "talven-fleet wrote no file"
  pass "every host runs talven-fleet's files as written ($count files)"
}

# TLS and per-user permissions: the operator may, an observer and another
# system's agent may not.
case_security() {
  up --secure
  check_generated
  local ip2 host2 web code audits
  ip2=$(h ip sys2)
  host2=$(h host sys2)
  web=$(expect_running sys2 WEB)
  expect_tool 0 admin svcdown WEB "$ip2" >/dev/null
  expect_stopped sys2 WEB
  [ "$(sysname_out)" = SYS2 ] || fail "SYSNAME.OUT says '$(sysname_out)'"
  expect_tool 0 admin svcup WEB "$host2" >/dev/null
  web=$(expect_running sys2 WEB)
  pass "operator: svcdown by address and svcup by host name $host2 work over TLS"

  audits=$(h audits sys2 stop WEB)
  code=$(TOOL_CONFIG=$DIR/admin/wtlipc-observer.toml expect_tool "2 4" admin svcdown WEB "$ip2")
  [ "$(running sys2 WEB)" = "$web" ] || fail "WEB changed after the observer's svcdown"
  pass "observer: svcdown exits $code, WEB ($web) keeps running"
  local seen
  seen=$(TOOL_CONFIG=$DIR/admin/wtlipc-observer.toml h tool admin svcstat "/N:TCP::$ip2" /BASE:WEB /BATCH) ||
    fail "the observer's svcstat exited $?"
  # The first four fields; the agent's detail follows them.
  [ "$(cut -f1-4 <<<"$seen")" = "SYS2	WEB	running	${web// /,}" ] || fail "the observer's svcstat said '$seen'"
  pass "observer: svcstat reports WEB running ($web)"

  code=$(TOOL_CONFIG=$DIR/sys1/svcagent.toml TOOL_TABLE=messaging expect_tool "2 4" sys1 svcdown WEB "$ip2")
  [ "$(running sys2 WEB)" = "$web" ] || fail "WEB changed after sys1's agent credentials sent a stop"
  pass "sys1's agent credentials: svcdown to sys2 exits $code, WEB keeps running"
  [ "$(h audits sys2 stop WEB)" = "$audits" ] || fail "a refused stop reached sys2's agent"

  # Without a client certificate the cluster takes no connection.
  grep -v '^cert\|^key' "$DIR/admin/wtlipc.toml" >"$DIR/admin/wtlipc-nocert.toml"
  code=$(TOOL_CONFIG=$DIR/admin/wtlipc-nocert.toml expect_tool "2 4" admin svcdown WEB "$ip2")
  [ "$(running sys2 WEB)" = "$web" ] || fail "WEB changed after a svcdown without certificate"
  pass "no client certificate: svcdown exits $code, WEB keeps running"

  # The tools' own nodes subscribe every address of their station: the
  # permissions allow it, so a server's log shows only real violations.
  if grep -il "subscription violation" "$DIR"/*/nats.err; then
    fail "a server logged a subscription violation of talven-fleet's permissions"
  fi
  pass "no subscription violation in the servers' logs"

  # Replies are private: the observer cannot read another user's inbox, so it
  # never learns where to reflect a request through "NetMgr" or "SvcMgr".
  local url pki=$DIR/admin subject
  url="tls://$(h ip sys1):4222"
  probe() {
    h exec admin "$BIN/nats_probe" "$url" "$pki/ca.pem" "$pki/observer-cert.pem" \
      "$pki/observer-key.pem" subscribe "$1"
  }
  for subject in "talven.inbox.>" "talven.inbox.operator.>" "talven.inbox.sys2.>" ">"; do
    [ "$(probe "$subject")" = refused ] || fail "the observer may subscribe $subject"
  done
  [ "$(probe "talven.inbox.observer.>")" = subscribed ] || fail "the observer may not read its own inbox"
  pass "observer: every other user's inbox refused, its own allowed"
}

# The subject of NODE at the address of SYS: talven.addr._TCP._10_2E...
node_subject() { local ip; ip=$(h ip "$1"); echo "talven.addr._TCP._${ip//./_2E}._$2"; }

# Waits (bounded) until SYS's agent logged an audit line matching PATTERN.
wait_audit_line() {
  local where=$1 pattern=$2
  for _ in $(seq 100); do
    grep -q -- "$pattern" "$DIR/$where/agent.err" && return 0
    sleep 0.1
  done
  fail "no audit line on $where matching: $pattern"
}

# Signed requests, rules and signed replies, against a user with every NATS
# right: each false command or reply is refused, audited, and nothing runs.
case_signing() {
  FLEET_INTRUDER=1 up --secure
  local ip2 ip3 web slow code pki=$DIR/admin work=$DIR/intruder url line node queue kind key
  mkdir -p "$work"
  ip2=$(h ip sys2)
  ip3=$(h ip sys3)
  url="tls://$(h ip sys1):4222"
  intruder() {
    h exec admin "$BIN/nats_probe" "$url" "$pki/ca.pem" "$pki/intruder-cert.pem" \
      "$pki/intruder-key.pem" "$@"
  }
  # intruder_ready MODE SUBJECT FILE: started in the background, once it listens.
  intruder_ready() {
    rm -f "$work/ready"
    intruder "$@" >"$work/ready" 2>&1 &
    for _ in $(seq 100); do
      grep -q ready "$work/ready" && return 0
      sleep 0.05
    done
    fail "the intruder's $1 on $2 did not start: $(cat "$work/ready")"
  }

  # The operator may stop WEB; the intruder sees the request and its reply.
  web=$(expect_running sys2 WEB)
  slow=$(expect_running sys2 SLOW)
  intruder_ready capture "$(node_subject sys2 SvcMgr)" "$work/stop-web" talven.inbox.operator.\> \
    "$work/reply-sys2"
  expect_tool 0 admin svcdown WEB "$ip2" >/dev/null
  wait || fail "the intruder captured nothing"
  expect_stopped sys2 WEB
  wait_audit_line sys2 'by="operator" auth=verified command=stop base="WEB" rc=0'
  expect_tool 0 admin svcup WEB "$ip2" >/dev/null
  web=$(expect_running sys2 WEB)
  pass "operator: signed svcdown and svcup of WEB on sys2 work; audited by=\"operator\""

  # The captured stop again, within its time, as it was; then altered, and
  # sent to another system.
  intruder replay "$work/stop-web" || fail "the intruder could not replay"
  wait_audit_line sys2 'by="operator" auth=replayed command=stop base="WEB" rc=9'
  intruder replay "$work/stop-web" "$(node_subject sys2 SvcMgr)" WEB SLO >/dev/null ||
    fail "the intruder could not send an altered copy"
  wait_audit_line sys2 'auth=bad-signature command=stop base="SLO" rc=9'
  intruder replay "$work/stop-web" "$(node_subject sys3 SvcMgr)" ||
    fail "the intruder could not send the copy to sys3"
  wait_audit_line sys3 'auth=bad-signature command=stop base="WEB" rc=9'
  sleep 0.5
  [ "$(running sys2 WEB)" = "$web" ] || fail "WEB on sys2 changed after a replayed or altered stop"
  [ "$(running sys2 SLOW)" = "$slow" ] || fail "SLOW on sys2 changed after an altered stop"
  expect_running sys3 WEB >/dev/null
  [ "$(h audits sys3 stop WEB)" = 1 ] || fail "sys3 audited other stops"
  pass "captured stop replayed, altered, sent to sys3: each refused (rc 9) and audited, nothing stopped"

  # Messages the intruder makes from the operator's stop reach the operator's
  # inbox before the real reply: an unsigned copy with its nonce answered by
  # SvcMgr (rc 9), a status request of the observer's key with its id, inbox
  # and nonce answered by SvcStat, taken off the bus in the queue group the
  # agents once shared, and a copy answered by NetMgr, which once used up
  # the agent's one response to that inbox. The tool reports what was done.
  local how
  for how in "SvcMgr - copy" "SvcStat nodes status $pki/observer-signing.key" "NetMgr - copy"; do
    read -r node queue kind key <<<"$how"
    rm -f "$DIR/admin/tools/SYSNAME.OUT"
    intruder_ready forge "$(node_subject sys2 SvcMgr)" "$queue" "$(node_subject sys2 "$node")" \
      "$kind" ${key:+"$key"}
    code=$(tool admin svcdown WEB "$ip2")
    wait || fail "the intruder sent nothing to $node"
    [ "$code" = 0 ] && [ -n "$(sysname_out)" ] ||
      fail "svcdown WEB with a $kind to $node answered first: exit $code"
    expect_stopped sys2 WEB
    expect_tool 0 admin svcup WEB "$ip2" >/dev/null
    web=$(expect_running sys2 WEB)
  done
  wait_audit_line sys2 'auth=unsigned command=stop base="WEB" rc=9'
  pass "a copy (SvcMgr, NetMgr) or status (SvcStat, in group \"nodes\") answered first: svcdown exits 0, WEB stopped"

  # The web team may stop WEB, not SLOW.
  TOOL_CONFIG=$DIR/admin/wtlipc-webmaster.toml expect_tool 0 admin svcdown WEB "$ip2" >/dev/null
  expect_stopped sys2 WEB
  TOOL_CONFIG=$DIR/admin/wtlipc-webmaster.toml expect_tool 0 admin svcup WEB "$ip2" >/dev/null
  web=$(expect_running sys2 WEB)
  TOOL_CONFIG=$DIR/admin/wtlipc-webmaster.toml expect_tool 5 admin svcdown SLOW "$ip2" >/dev/null
  wait_audit_line sys2 'by="webmaster" auth=verified command=stop base="SLOW" rc=10'
  [ "$(running sys2 SLOW)" = "$slow" ] || fail "SLOW changed after a refused stop"
  pass "web team: svcdown and svcup of WEB work; svcdown SLOW exits 5 (rc 10), SLOW ($slow) runs on"

  # Full NATS rights and a key of its own that no agent knows.
  "$BIN/talven-keygen" "$pki/stranger-signing.key" stranger >/dev/null
  sed "s/operator-signing/stranger-signing/" "$DIR/admin/wtlipc.toml" >"$DIR/admin/wtlipc-stranger.toml"
  TOOL_CONFIG=$DIR/admin/wtlipc-stranger.toml expect_tool 5 admin svcdown WEB "$ip2" >/dev/null
  wait_audit_line sys2 'by="key:[0-9a-f]\{64\}" auth=unknown-key command=stop base="WEB" rc=9'
  [ "$(running sys2 WEB)" = "$web" ] || fail "WEB changed after an unknown key's stop"
  pass "unknown key: svcdown exits 5 (rc 9), WEB ($web) runs on"

  # A reply of sys3's agent, to be passed off as sys2's.
  intruder_ready capture "$(node_subject sys3 SvcMgr)" "$work/stop-web-sys3" talven.inbox.operator.\> \
    "$work/reply-sys3"
  expect_tool 0 admin svcdown WEB "$ip3" >/dev/null
  wait || fail "the intruder captured nothing on sys3"
  expect_tool 0 admin svcup WEB "$ip3" >/dev/null

  # sys2's agent is gone: only a forged reply could answer for it. The tool
  # says why it refused the reply.
  h agent-kill sys2 KILL
  local forged report
  # The tool waits on for the real reply: a short wait keeps the case short.
  export TOOL_CONFIG=$DIR/admin/wtlipc-short.toml
  sed "/^\[timeouts\]/a \"TCP::$ip2::SvcMgr\" = 1500" "$DIR/admin/wtlipc.toml" >"$TOOL_CONFIG"
  for forged in reply-sys3 reply-sys2; do
    intruder_ready answer "$(node_subject sys2 SvcMgr)" "$work/$forged"
    report=$(h tool admin svcdown "/N:TCP::$ip2" /BASE:WEB 2>&1 || true)
    wait || fail "the intruder did not answer"
    [[ $report == *"rc = FFFF0007"*"not signed by the key known for"* ]] ||
      fail "svcdown took the forged $forged: $report"
  done
  rm -f "$DIR/admin/tools/SYSNAME.OUT"
  intruder_ready answer "$(node_subject sys2 SvcMgr)" "$work/reply-sys3"
  code=$(tool admin svcdown WEB "$ip2")
  wait || fail "the intruder did not answer"
  [ "$code" = 4 ] && [ -z "$(sysname_out)" ] || fail "a forged reply: exit $code, SYSNAME.OUT '$(sysname_out)'"
  unset TOOL_CONFIG
  [ "$(running sys2 WEB)" = "$web" ] || fail "WEB on sys2 changed"
  pass "forged replies (sys3's agent's, and sys2's to another request) refused: '${report//$'\n'/ | }'"
  h agent-start sys2
  h wait-agent sys2

  # A start captured before sys2's agent restarts, replayed after it: its
  # nonces went with the old agent, so it is refused as signed before.
  sleep 1
  expect_tool 0 admin svcdown WEB "$ip2" >/dev/null
  intruder_ready capture "$(node_subject sys2 SvcMgr)" "$work/start-web"
  expect_tool 0 admin svcup WEB "$ip2" >/dev/null
  wait || fail "the intruder captured no start"
  expect_tool 0 admin svcdown WEB "$ip2" >/dev/null
  h agent-kill sys2 KILL
  h agent-start sys2
  h wait-agent sys2
  intruder replay "$work/start-web" || fail "the intruder could not replay the start"
  wait_audit_line sys2 'by="operator" auth=before-start command=start base="WEB" rc=9'
  expect_stopped sys2 WEB
  sleep 1
  expect_tool 0 admin svcup WEB "$ip2" >/dev/null
  pass "a start replayed to sys2's restarted agent is refused (rc 9, before-start); WEB stays stopped"
}

# svcstat from the admin station: one base, every base of one system, and the
# whole fleet asked at once, with a system whose agent is gone listed as not
# answering.
case_status() {
  up --secure
  local ip1 ip2 ip3 web slow got code want
  ip1=$(h ip sys1)
  ip2=$(h ip sys2)
  ip3=$(h ip sys3)
  web=$(expect_running sys2 WEB)
  slow=$(expect_running sys2 SLOW)
  got=$(h tool admin svcstat "/N:TCP::$ip2" /BASE:WEB /BATCH) || fail "svcstat of WEB exited $?"
  [ "$(cut -f1-4 <<<"$got")" = "SYS2	WEB	running	${web// /,}" ] || fail "svcstat of WEB said '$got'"
  pass "one base: WEB on SYS2 runs as $web"

  expect_tool 0 admin svcdown WEB "$ip2" >/dev/null
  code=0
  got=$(h tool admin svcstat "/N:TCP::$ip2" /BATCH) || code=$?
  want="SYS2	SLOW	running	${slow// /,}
SYS2	WEB	stopped	"
  [ "$(cut -f1-4 <<<"$got")" = "$want" ] || fail "svcstat of sys2 said '$got'"
  [ "$code" = 6 ] || fail "svcstat of sys2 with WEB stopped exited $code, expected 6"
  expect_tool 0 admin svcup WEB "$ip2" >/dev/null
  pass "one system: every base of SYS2 with its state; a stopped one gives exit 6"

  h agent-kill sys3 KILL
  # Named without a '/', which would begin another option: run beside it.
  printf '# the fleet\nTCP::%s\nTCP::%s\nTCP::%s\n' "$ip1" "$ip2" "$ip3" >"$DIR/admin/tools/fleet.txt"
  code=0
  got=$(cd "$DIR/admin/tools" && h tool admin svcstat /FLEET:fleet.txt /WAIT:3000 /BATCH) || code=$?
  echo "$got" | sed 's/^/     /'
  [ "$code" = 4 ] || fail "the fleet's svcstat exited $code, expected 4 (sys3 does not answer)"
  local where
  for where in SYS1 SYS2; do
    for base in SLOW WEB; do
      echo "$got" | grep -q "^$where	$base	running	[0-9]" || fail "no running $base on $where in the fleet's table"
    done
  done
  echo "$got" | cut -f1-4 | grep -qx "TCP::$ip3		no-answer	" || fail "sys3 is not listed as not answering"
  [ "$(echo "$got" | wc -l)" = 5 ] || fail "the fleet's table has other lines than expected"
  pass "the fleet: SYS1 and SYS2 with every base, sys3 listed as not answering, exit 4"
  h agent-start sys3
  h wait-agent sys3
}

case "$CASE" in
  routing) case_routing ;;
  node-kill) case_node_kill ;;
  link-cut) case_link_cut ;;
  agent-restart) case_agent_restart ;;
  server-restart) case_server_restart ;;
  security) case_security ;;
  signing) case_signing ;;
  status) case_status ;;
  *) fail "unknown case $CASE" ;;
esac
echo "PASS [$CASE]"
