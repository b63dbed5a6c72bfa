# shellcheck shell=bash
# The fleet's secure configuration, sourced by netns-harness.sh: a private
# CA, server and client certificates made with openssl, and every
# configuration file made from packaging/examples/ by replacing only the
# example's addresses and paths (and, per system, its name), so the test runs
# exactly the recommended production setting.

EXAMPLES="$SOURCE_DIR/packaging/examples"

# "10.231.7" -> "_10_2E231_2E7_2E": the start of an escaped address token.
escaped_net() { echo "_${NET//./_2E}_2E"; }

# Example addresses 10.1.0.x are this run's $NET.x, in both spellings.
subst_addresses() {
  sed -e "s/10\.1\.0\./$NET./g" -e "s/_10_2E1_2E0_2E/$(escaped_net)/g"
}

make_ca() {
  local pki=$DIR/pki
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=fleet test CA" -keyout "$pki/ca-key.pem" -out "$pki/ca.pem" 2>/dev/null
}

# make_cert OUT_PREFIX SUBJECT_CN EXTENSIONS
make_cert() {
  local out=$1 cn=$2 extensions=$3 pki=$DIR/pki
  printf '%s\n' "$extensions" >"$out.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$cn" -keyout "$out-key.pem" -out "$out.csr" 2>/dev/null
  openssl x509 -req -in "$out.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca-key.pem" \
    -CAcreateserial -days 2 -extfile "$out.ext" -out "$out-cert.pem" 2>/dev/null
  rm -f "$out.csr" "$out.ext"
}

client_cert() {
  make_cert "$1" "$2" "subjectAltName = email:$2
extendedKeyUsage = clientAuth
keyUsage = digitalSignature"
}

# Certificates where the example's paths expect them on each host:
# /etc/nats/ on a node, /etc/talven/ for agents and tools.
write_certificates() {
  local where pki
  make_ca
  for where in "${ALL[@]}"; do
    pki=$DIR/$where/pki
    mkdir -p "$pki"
    cp "$DIR/pki/ca.pem" "$pki/ca.pem"
    client_cert "$pki/agent" "svcagent@$(secure_host "$where")"
  done
  for where in "${SYSTEMS[@]}"; do
    make_cert "$DIR/$where/pki/server" "$where" "subjectAltName = IP:$(address "$where"), DNS:$where.example.org
extendedKeyUsage = serverAuth, clientAuth
keyUsage = digitalSignature"
  done
  client_cert "$DIR/admin/pki/operator" "operator@example.org"
  client_cert "$DIR/admin/pki/observer" "observer@example.org"
  chmod 600 "$DIR"/*/pki/*-key.pem
}

secure_host() { [ "$1" = admin ] && echo admin1.example.org || echo "$1.example.org"; }
# The user token of a host's agent in the inbox prefixes: "sys2", "admin1".
inbox_user() { local host; host=$(secure_host "$1"); echo "${host%%.*}"; }

write_secure_server() {
  subst_addresses <"$EXAMPLES/nats-server.conf" |
    sed -e "s#/etc/nats/#$DIR/$1/pki/#g" >"$DIR/$1/nats-server.conf"
}

# The example is sys1's; another system gets its own name and addresses.
# Its bases (from the first [[base]] on) are the site's: the test's replace them.
write_secure_agent() {
  local where=$1
  subst_addresses <"$EXAMPLES/svcagent.toml" |
    sed -e "s#/etc/talven/#$DIR/$where/pki/#g" \
      -e "s#/var/lib/talven/svcagent#$DIR/$where/state#g" \
      -e "s#/var/log/talven#$DIR/$where/log#g" \
      -e "s/\"SYS1\"/\"$(system_name "$where")\"/" \
      -e "s/sys1\.example\.org/$(secure_host "$where")/" \
      -e "s/talven\.inbox\.sys1\"/talven.inbox.$(inbox_user "$where")\"/" \
      -e "s/\"TCP::$NET\.1\"/\"TCP::$(address "$where")\"/" |
    sed -n '/^\[\[base\]\]/q;p' >"$DIR/$where/svcagent.toml"
  [ "$where" = admin ] || test_bases >>"$DIR/$where/svcagent.toml"
}

write_secure_tools() {
  subst_addresses <"$EXAMPLES/wtlipc.toml" |
    sed -e "s#/etc/talven/#$DIR/admin/pki/#g" >"$DIR/admin/wtlipc.toml"
  # The same station with a user that may not send commands.
  sed -e "s/operator-/observer-/g" -e "s/talven\.inbox\.operator/talven.inbox.observer/" \
    "$DIR/admin/wtlipc.toml" >"$DIR/admin/wtlipc-observer.toml"
}

# Signing keys where the examples expect them: each agent's own, the
# operator's, the web team's and the observer's. Every host trusts the same files: the
# people's keys in authorized_keys, every system's key (by its name and
# addresses) in known_systems.
write_signing_keys() {
  local where line keys=$DIR/authorized_keys known=$DIR/known_systems
  : >"$keys"
  : >"$known"
  for where in operator webmaster observer; do
    "$BIN/talven-keygen" "$DIR/admin/pki/$where-signing.key" "$where" >>"$keys"
  done
  for where in "${ALL[@]}"; do
    line=$("$BIN/talven-keygen" "$DIR/$where/pki/svcagent.key" "svcagent-$where")
    echo "$(system_name "$where"),TCP::$(secure_host "$where"),TCP::$(address "$where") ${line% *}" >>"$known"
  done
  chmod 644 "$keys" "$known"
  for where in "${ALL[@]}"; do cp "$keys" "$known" "$DIR/$where/pki/"; done
}

# A user with every right on the cluster, for the cases that show signatures
# hold where NATS permissions do not: not part of the recommended setting.
add_intruder() {
  client_cert "$DIR/admin/pki/intruder" "intruder@example.org"
  chmod 600 "$DIR/admin/pki/intruder-key.pem"
  sed -i 's/^  users: \[$/&\n    { user: "intruder@example.org", permissions: { publish: ">", subscribe: ">" } }/' \
    "$DIR"/sys*/nats-server.conf
}

write_secure() {
  command -v openssl >/dev/null || die "openssl is needed for --secure"
  write_certificates
  write_signing_keys
  for where in "${SYSTEMS[@]}"; do write_secure_server "$where"; done
  [ -z "${FLEET_INTRUDER:-}" ] || add_intruder
  for where in "${ALL[@]}"; do write_secure_agent "$where"; done
  write_secure_tools
}
