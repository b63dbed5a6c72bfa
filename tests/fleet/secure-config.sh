# shellcheck shell=bash
# The fleet's secure configuration, sourced by netns-harness.sh: an
# inventory of this fleet, every file of every host written from it by
# talven-fleet, and each host's tree copied to its system's directory as an
# operator copies it to the host. What the generator leaves to people is
# done here as they do it: each person makes a signing key on the station.

DOMAIN=example.org
# The people of the station "admin": name, role, groups. The operator's
# file is the station's default wtlipc.toml.
PEOPLE=("operator operator operators" "observer observer -" "webmaster operator web")

inventory_file() { echo "$DIR/inventory/fleet.toml"; }
generated() { echo "$DIR/generated"; }

# Where each host's files go: the directory of its system.
inventory_fleet() {
  cat <<TOML
[fleet]
domain = "$DOMAIN"
config_directory = "$DIR/{host}"
server_directory = "$DIR/{host}"
state_directory = "$DIR/{host}/state"
log_directory = "$DIR/{host}/log"
certificate_days = 2
TOML
}

# The cluster on sys1..sys3, the systems with the test's bases, the station.
inventory_hosts() {
  local where names=() person
  for where in "${SYSTEMS[@]}"; do
    printf '\n[[server]]\nhost = "%s"\naddress = "%s"\n' "$where" "$(address "$where")"
  done
  for where in "${SYSTEMS[@]}"; do
    printf '\n[[system]]\nhost = "%s"\naddress = "%s"\nbases = "bases.toml"\n' \
      "$where" "$(address "$where")"
  done
  for person in "${PEOPLE[@]}"; do names+=("${person%% *}"); done
  [ -z "${FLEET_INTRUDER:-}" ] || names+=(intruder)
  printf '\n[[station]]\nhost = "admin"\nname = "%s"\naddress = "%s"\npeople = %s\n' \
    "$(system_name admin)" "$(address admin)" "$(toml_list "${names[@]}")"
}

# Each person with the public line of the key they made on the station.
inventory_people() {
  local person name role groups line
  for person in "${PEOPLE[@]}"; do
    read -r name role groups <<<"$person"
    line=$("$BIN/talven-keygen" "$DIR/admin/$name-signing.key" "$name") ||
      die "talven-keygen failed for $name"
    printf '\n[[person]]\nname = "%s"\nrole = "%s"\n' "$name" "$role"
    [ "$groups" = - ] || printf 'groups = %s\n' "$(toml_list "$groups")"
    printf 'keys = %s\n' "$(toml_list "$line")"
  done
  # No signing key: the cluster's rights are all it has (add_intruder).
  [ -z "${FLEET_INTRUDER:-}" ] || printf '\n[[person]]\nname = "intruder"\nrole = "observer"\n'
}

# Operators do everything, the web team runs the web servers, every known
# key may ask the states.
inventory_rules() {
  cat <<'TOML'

[[rule]]
who = ["@operators"]
commands = ["*"]
bases = ["*"]

[[rule]]
who = ["@web"]
commands = ["start", "stop", "status"]
bases = ["WEB", "WEB-*"]

[[rule]]
who = ["*"]
commands = ["status"]
bases = ["*"]
TOML
}

write_inventory() {
  mkdir -p "$DIR/inventory"
  test_bases >"$DIR/inventory/bases.toml"
  {
    inventory_fleet
    inventory_hosts
    inventory_people
    inventory_rules
  } >"$(inventory_file)"
}

# A user with every right on the cluster, for the cases that show signatures
# hold where NATS permissions do not: its entry in each node's users is
# widened, which no inventory can ask for.
add_intruder() {
  local user="intruder@$DOMAIN"
  sed -i "/{ user: '$user'/,/^    } }\$/c\\    { user: '$user', permissions: { publish: \">\", subscribe: \">\" } }" \
    "$DIR"/sys*/nats-server.conf
  grep -q "{ user: '$user', permissions: { publish: \">\"" "$DIR/sys1/nats-server.conf" ||
    die "the intruder's entry is not in the servers' configuration"
}

write_secure() {
  command -v openssl >/dev/null || die "openssl is needed for --secure"
  local where
  write_inventory
  "$BIN/talven-fleet" "$(inventory_file)" "$(generated)" >"$DIR/inventory/talven-fleet.out" 2>&1 ||
    die "talven-fleet failed: $(cat "$DIR/inventory/talven-fleet.out")"
  # Each host's tree holds only the files under its system's directory.
  for where in "${ALL[@]}"; do cp -a "$(generated)/$where$DIR/$where/." "$DIR/$where/"; done
  [ -z "${FLEET_INTRUDER:-}" ] || add_intruder
}
