// The configuration loader: a table of bad files, each with the one error
// line it must give, and the values a good file yields.
#include <gtest/gtest.h>

#include <string>

#include "agent_test_support.h"
#include "config/config.h"
#include "protocol/svcmgr.h"

namespace {

using agent::LoadConfig;
using agent::LoadOptions;

const std::string kProcessBase =
    "[[base]]\nname = \"web\"\nbackend = \"process\"\n[[base.process]]\n";

// One row of the table of bad files. asRoot comes last with a default, so rows leave it out unless
// they need it: the unknown user row does, because without root a user key gives the error about
// switching users instead.
struct BadFile {
  const char* label;
  std::string text;
  std::string expected;  // the error line after "FILE"
  bool asRoot = false;
};

class ConfigTest : public agent_test::ScratchTest {
 protected:
  // Each call overwrites the same agent.toml, so one test can load many texts in turn. The
  // argument tells the loader whether it runs as root, so the rows on users do not depend on who
  // runs the tests. The search path is fixed too, with a relative entry ahead of the two system
  // directories.
  agent::LoadResult Load(const std::string& text, bool asRoot = false) {
    const auto path = scratch_ / "agent.toml";
    agent_test::WriteText(path, text);
    LoadOptions options;
    options.runningAsRoot = asRoot;
    options.searchPath = "relative:/usr/bin:/bin";
    return LoadConfig(path.string(), options);
  }
};

TEST_F(ConfigTest, EachBadFileGivesItsErrorLine) {
  const std::string longName(256, 'n');
  std::string tooManyBases;
  for (size_t i = 0; i <= agent::kMaxBases; ++i) {
    tooManyBases +=
        "[[base]]\nname = \"b" + std::to_string(i) + "\"\nbackend = \"systemd\"\nunits = [\"a\"]\n";
  }
  const BadFile cases[] = {
      {"unknown top-level key", "colour = 1\n", ":1: colour: unknown key"},
      {"non-ASCII outside a string", "log_directory = \"/x\"\n\xC2\xA1 = 1\n",
       ":2: file: a byte outside ASCII: write other characters as \\uXXXX escapes in strings"},
      {"non-ASCII in a string", "[[base]]\nname = \"caf\xC3\xA9\"\n",
       ":2: file: a byte outside ASCII: write other characters as \\uXXXX escapes in strings"},
      {"wrong type", "state_directory = 5\n",
       ":1: state_directory: expected a string, found an integer"},
      {"relative directory", "\nlog_directory = \"logs\"\n",
       ":2: log_directory: must be an absolute path"},
      {"base without name",
       "[[base]]\nbackend = \"process\"\n[[base.process]]\ncommand = "
       "[\"/bin/true\"]\n",
       ":1: base[1].name: is required"},
      {"empty name", "[[base]]\nname = \"\"\nbackend = \"systemd\"\nunits = [\"a.service\"]\n",
       ":2: base[1].name: must be 1 to 255 bytes long"},
      {"name of 256 bytes",
       "[[base]]\nname = \"" + longName + "\"\nbackend = \"systemd\"\nunits = [\"a\"]\n",
       ":2: base[1].name: must be 1 to 255 bytes long"},
      {"name with a zero byte",
       "[[base]]\nname = \"a\\u0000b\"\nbackend = \"systemd\"\nunits "
       "= [\"a\"]\n",
       ":2: base[1].name: must not contain a zero byte"},
      {"duplicate name",
       "[[base]]\nname = \"a\"\nbackend = \"systemd\"\nunits = [\"a\"]\n"
       "[[base]]\nname = \"a\"\nbackend = \"systemd\"\nunits = [\"b\"]\n",
       ":5: base[2].name: base \"a\" is declared twice"},
      {"unknown backend", "[[base]]\nname = \"a\"\nbackend = \"docker\"\n",
       ":3: base[1].backend: must be \"process\" or \"systemd\""},
      {"process base without processes", "[[base]]\nname = \"a\"\nbackend = \"process\"\n",
       ":1: base[1].process: is required"},
      {"empty command", kProcessBase + "command = []\n",
       ":5: base[1].process[1].command: must name a program"},
      {"command as a string", kProcessBase + "command = \"/bin/true\"\n",
       ":5: base[1].process[1].command: expected an array, found a string"},
      {"command item not a string", kProcessBase + "command = [\"/bin/echo\", 1]\n",
       ":5: base[1].process[1].command: every item must be a string without zero bytes"},
      {"relative program path", kProcessBase + "command = [\"bin/server\"]\n",
       ":5: base[1].process[1].command: a program path must be absolute"},
      {"program not in the search path", kProcessBase + "command = [\"no-such-program-x\"]\n",
       ":5: base[1].process[1].command: \"no-such-program-x\" is not in the search path"},
      {"missing command", kProcessBase + "directory = \"/\"\n",
       ":4: base[1].process[1].command: is required"},
      {"relative working directory",
       kProcessBase + "command = [\"/bin/true\"]\ndirectory = "
                      "\"tmp\"\n",
       ":6: base[1].process[1].directory: must be an absolute path"},
      {"unknown signal", kProcessBase + "command = [\"/bin/true\"]\nstop_signal = \"STOP\"\n",
       ":6: base[1].process[1].stop_signal: unknown signal \"STOP\" (TERM, INT, HUP, QUIT, "
       "USR1, USR2 or KILL)"},
      {"negative time-out", kProcessBase + "command = [\"/bin/true\"]\nstop_timeout_ms = -1\n",
       ":6: base[1].process[1].stop_timeout_ms: must be a whole number from 0 to 86400000"},
      {"time-out not a number", kProcessBase + "command = [\"/bin/true\"]\nsettle_ms = \"5\"\n",
       ":6: base[1].process[1].settle_ms: must be a whole number from 0 to 86400000"},
      {"user without root", kProcessBase + "command = [\"/bin/true\"]\nuser = \"root\"\n",
       ":6: base[1].process[1].user: only an agent running as root can switch users"},
      {"group without root", kProcessBase + "command = [\"/bin/true\"]\ngroup = \"root\"\n",
       ":6: base[1].process[1].group: only an agent running as root can switch users"},
      {"unknown user", kProcessBase + "command = [\"/bin/true\"]\nuser = \"no-such-user-x\"\n",
       ":6: base[1].process[1].user: no such user \"no-such-user-x\"", true},
      {"unknown key in a process", kProcessBase + "command = [\"/bin/true\"]\nshell = true\n",
       ":6: base[1].process[1].shell: unknown key"},
      {"environment value not a string",
       kProcessBase + "command = [\"/bin/true\"]\nenvironment = { A = 1 }\n",
       ":6: base[1].process[1].environment.A: expected a string without zero bytes"},
      {"systemd base without units", "[[base]]\nname = \"a\"\nbackend = \"systemd\"\n",
       ":1: base[1].units: is required"},
      {"process key in a systemd base",
       "[[base]]\nname = \"a\"\nbackend = \"systemd\"\nunits = [\"a\"]\nstop_signal = \"TERM\"\n",
       ":5: base[1].stop_signal: unknown key"},
      {"job time-out of zero",
       "[[base]]\nname = \"a\"\nbackend = \"systemd\"\nunits = [\"a\"]\njob_timeout_ms = 0\n",
       ":5: base[1].job_timeout_ms: must be a whole number from 1 to 86400000"},
      {"name table key without a type", "[netmgr.names]\n\"10.1.2.3\" = \"SYS3\"\n",
       ":2: netmgr.names.\"10.1.2.3\": expected a key of the form TYPE::ADDRESS"},
      {"name table value not a string", "[netmgr.names]\n\"TCP::a\" = 3\n",
       ":2: netmgr.names.\"TCP::a\": expected a system name of 1 to 255 bytes"},
      {"unknown key in netmgr", "[netmgr]\nports = 1\n", ":2: netmgr.ports: unknown key"},
      {"both ways of messaging settings",
       "messaging_file = \"/etc/talven/wtlipc.toml\"\n[messaging]\nservers = []\n",
       ":1: messaging_file: cannot be used together with a [messaging] table"},
      {"base as a plain table", "[base]\nname = \"a\"\n",
       ":1: base: expected an array, found a table"},
      {"rule without bases", "[[authorization.rule]]\nwho = [\"alice\"]\ncommands = [\"stop\"]\n",
       ":1: authorization.rule[1].bases: is required"},
      {"rule with an unknown command",
       "[[authorization.rule]]\nwho = [\"alice\"]\ncommands = [\"restart\"]\nbases = [\"*\"]\n",
       ":3: authorization.rule[1].commands: each must be \"start\", \"stop\", \"status\" or \"*\""},
      {"rule naming a group that is not there",
       "[[authorization.rule]]\nwho = [\"@ops\"]\ncommands = [\"*\"]\nbases = [\"*\"]\n",
       ":1: authorization.rule[1].who: no group ops"},
      {"a member that is no key name", "[authorization.groups]\nops = [\"al ice\"]\n",
       ":2: authorization.groups.ops: each member must be a key name"},
      {"more bases than are served", tooManyBases,
       ":4001: base[1001]: too many bases: 1001 declared, at most 1000 are served"},
      {"rules without signatures",
       "[authorization]\nrequire_signed = false\n[[authorization.rule]]\nwho = [\"*\"]\n"
       "commands = [\"*\"]\nbases = [\"*\"]\n",
       ":1: authorization.require_signed: cannot be false while rules name the keys that sign"},
      {"signatures required, no keys to check them",
       "[messaging]\nservers = []\n[messaging.signing]\nmax_age_ms = 5000\n"
       "[authorization]\nrequire_signed = true\n",
       ":5: authorization: needs [messaging.signing] authorized_keys: without the keys it lists "
       "no request can be verified, and every one would be refused"},
  };
  for (const BadFile& bad : cases) {
    SCOPED_TRACE(bad.label);
    const agent::LoadResult result = Load(bad.text, bad.asRoot);
    EXPECT_FALSE(result.config.has_value());
    // The message is guarded because the check also fails when there are no errors at all, and
    // errors[0] would then be out of range. Being an ASSERT, it ends the whole test, so rows after
    // a failing one are not tried.
    ASSERT_EQ(result.errors.size(), 1u) << (result.errors.empty() ? "" : result.errors[0].Format());
    const std::string line = result.errors[0].Format();
    const std::string prefix = (scratch_ / "agent.toml").string();
    // The file's path differs from run to run, so the table holds only what follows it. This must
    // be an ASSERT: with a line shorter than the path, the substr() below would start past the end
    // and throw.
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.substr(prefix.size()), bad.expected);
  }
}

TEST_F(ConfigTest, SyntaxErrorsAndUnreadableFilesGiveALine) {
  // The second line has two equals signs and must be the one reported. Only the start of the
  // message is checked, up to "syntax: ", so the wording of the parser's own complaint is left
  // free.
  const agent::LoadResult syntax =
      Load("state_directory = \"/x\"\nlog_directory = = 2\n[netmgr]\n");
  ASSERT_EQ(syntax.errors.size(), 1u);
  EXPECT_NE(syntax.errors[0].Format().find(":2: syntax: "), std::string::npos)
      << syntax.errors[0].Format();

  const agent::LoadResult missing = LoadConfig((scratch_ / "none.toml").string(), {});
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].Format().find(":0: file: cannot be read"), std::string::npos);

  // The scratch directory itself is given as the file. It exists but holds no text to parse, and
  // must give one error, whose wording is left open.
  const agent::LoadResult directory = LoadConfig(scratch_.string(), {});
  EXPECT_EQ(directory.errors.size(), 1u);
}

TEST_F(ConfigTest, EveryProblemOfAFileIsListed) {
  const agent::LoadResult result =
      Load("colour = 1\n" + kProcessBase + "command = []\nstop_signal = \"X\"\n");
  EXPECT_EQ(result.errors.size(), 3u);
}

TEST_F(ConfigTest, AGoodFileYieldsItsValuesAndDefaults) {
  // state_directory has to come first: in TOML a bare key after a table header belongs to that
  // table. Likewise the second [[base.process]] must stay ahead of the [[base]] for the units, or
  // it would be added to that base.
  const agent::LoadResult result = Load(
      "state_directory = \"/srv/state\"\n"
      "[messaging]\nservers = [\"nats://127.0.0.1:4222\"]\n"
      "[netmgr.names]\n\"tcp::Host.Example\" = \"SYS3\"\n\"SNA::NetA\" = \"SYS4\"\n" +
      kProcessBase +
      "command = [\"true\", \"--flag\"]\nenvironment = { LANG = \"C\" }\n"
      "stop_signal = \"SIGINT\"\nstop_timeout_ms = 250\n"
      "settle_ms = 0\nready_port = 8080\nready_timeout_ms = 700\n"
      "[[base.process]]\ncommand = [\"/bin/sleep\", \"1\"]\ndirectory = \"/tmp\"\n"
      "environment = { PATH = \"/opt/bin\" }\n"
      "[[base]]\nname = \"units\"\nbackend = \"systemd\"\nunits = [\"a.service\"]\n"
      "bus = \"unix:path=/tmp/bus\"\n");
  ASSERT_TRUE(result.config) << result.errors[0].Format();
  const agent::AgentConfig& config = *result.config;
  EXPECT_EQ(config.stateDirectory, "/srv/state");
  EXPECT_EQ(config.logDirectory, agent::kDefaultLogDirectory);
  EXPECT_TRUE(config.hasMessagingTable);
  // The file spells this key "tcp::Host.Example": the loader puts the type in capitals and the TCP
  // address in small letters. The SNA address on the next line keeps its case. at() throws on a
  // missing key, which fails the test.
  EXPECT_EQ(config.netmgrNames.at("TCP::host.example"), "SYS3");
  EXPECT_EQ(config.netmgrNames.at("SNA::NetA"), "SYS4");
  ASSERT_EQ(config.bases.size(), 2u);

  const agent::BaseConfig& web = config.bases[0];
  ASSERT_EQ(web.processes.size(), 2u);
  const agent::ProcessSettings& first = web.processes[0];
  // The file gives the bare name "true", which the loader replaces with a full path. Either
  // directory will do, as systems differ in where the program is.
  EXPECT_TRUE(first.command[0] == "/usr/bin/true" || first.command[0] == "/bin/true");
  EXPECT_EQ(first.command[1], "--flag");
  EXPECT_EQ(first.environment.at("LANG"), "C");
  EXPECT_EQ(first.environment.at("PATH"), agent::kDefaultProcessPath);
  // LANG from the file and the PATH added by the loader make two, so nothing else, such as the
  // test's own environment, gets in.
  EXPECT_EQ(first.environment.size(), 2u);
  EXPECT_EQ(first.directory, "/");
  // The file says "SIGINT", so the SIG prefix is accepted, although the error for unknown signals
  // lists the names without it. SIGINT is 2, and the default seen in the second process, 15, is
  // SIGTERM.
  EXPECT_EQ(first.stopSignal, 2);
  EXPECT_EQ(first.stopTimeoutMs, 250u);
  // Zero is a real setting here and must not be taken for an unset key, which would give the
  // default of 1000 seen in the second process.
  EXPECT_EQ(first.settleMs, 0u);
  EXPECT_EQ(first.readyPort, 8080);
  EXPECT_EQ(first.readyTimeoutMs, 700u);
  EXPECT_FALSE(first.uid.has_value());
  const agent::ProcessSettings& second = web.processes[1];
  EXPECT_EQ(second.environment.at("PATH"), "/opt/bin");
  EXPECT_EQ(second.stopSignal, 15);
  EXPECT_EQ(second.stopTimeoutMs, 5000u);
  EXPECT_EQ(second.settleMs, 1000u);
  EXPECT_FALSE(second.readyPort.has_value());

  const agent::BaseConfig& units = config.bases[1];
  EXPECT_EQ(units.backend, agent::BackendKind::Systemd);
  EXPECT_EQ(units.systemd.units, std::vector<std::string>{"a.service"});
  EXPECT_EQ(units.systemd.jobTimeoutMs, 30000u);
  EXPECT_EQ(units.systemd.busAddress, "unix:path=/tmp/bus");
}

// Each restart and boot key of a process base: a value in its range lands in
// the policy (the others keep their defaults), one outside gives its line.
TEST_F(ConfigTest, RestartKeysTakeTheirRangeOnly) {
  using agent::RestartPolicy;
  // Starts from a default policy and applies one change, so a row states only what its keys alter.
  // The lambdas in the table capture nothing, which lets them turn into the plain function pointer
  // wanted here.
  const auto with = [](void (*change)(RestartPolicy&)) {
    RestartPolicy policy;
    change(policy);
    return policy;
  };
  // The rows with numbers sit at an edge of a range or just past it: a delay of 3600000 passes and
  // 3600001 does not. Setting only the delay to 3600000 must lift delayMaxMs to the same value,
  // whereas a ceiling written out as 499 under a delay of 500 is an error, reported at the
  // ceiling's line, 5. Rows that expect an error leave policy at its default, and it is not looked
  // at.
  const struct {
    const char* label;
    std::string keys;      // lines 4 and on, before the process table
    std::string expected;  // the error line after "FILE"; empty: `policy`
    RestartPolicy policy{};
  } cases[] = {
      {"restart", "restart = \"on-failure\"\n", "",
       with([](RestartPolicy& p) { p.mode = agent::RestartMode::OnFailure; })},
      {"restart unknown", "restart = \"sometimes\"\n",
       ":4: base[1].restart: must be one of \"never\", \"on-failure\", \"always\""},
      {"boot", "boot = \"never\"\n", "",
       with([](RestartPolicy& p) { p.boot = agent::BootMode::Never; })},
      {"boot unknown", "boot = \"always\"\n",
       ":4: base[1].boot: must be one of \"wanted\", \"start\", \"never\""},
      {"delay at its maximum raises the ceiling", "restart_delay_ms = 3600000\n", "",
       with([](RestartPolicy& p) { p.delayMs = p.delayMaxMs = 3600000; })},
      {"delay too long", "restart_delay_ms = 3600001\n",
       ":4: base[1].restart_delay_ms: must be a whole number from 0 to 3600000"},
      {"no delay at all", "restart_delay_ms = 0\nrestart_delay_max_ms = 0\n", "",
       with([](RestartPolicy& p) { p.delayMs = p.delayMaxMs = 0; })},
      {"ceiling negative", "restart_delay_max_ms = -1\n",
       ":4: base[1].restart_delay_max_ms: must be a whole number from 0 to 3600000"},
      {"ceiling below the delay", "restart_delay_ms = 500\nrestart_delay_max_ms = 499\n",
       ":5: base[1].restart_delay_max_ms: must not be below restart_delay_ms"},
      {"burst at its maximum", "restart_burst = 1000\n", "",
       with([](RestartPolicy& p) { p.burst = 1000; })},
      {"burst of zero", "restart_burst = 0\n",
       ":4: base[1].restart_burst: must be a whole number from 1 to 1000"},
      {"window of one day", "restart_window_ms = 86400000\n", "",
       with([](RestartPolicy& p) { p.windowMs = 86400000; })},
      {"window of zero", "restart_window_ms = 0\n",
       ":4: base[1].restart_window_ms: must be a whole number from 1 to 86400000"},
  };
  const std::string prefix = (scratch_ / "agent.toml").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const agent::LoadResult result = Load("[[base]]\nname = \"web\"\nbackend = \"process\"\n" +
                                          c.keys + "[[base.process]]\ncommand = [\"/bin/true\"]\n");
    if (c.expected.empty()) {
      ASSERT_TRUE(result.config) << result.errors[0].Format();
      EXPECT_EQ(result.config->bases[0].restart, c.policy);
      continue;
    }
    EXPECT_FALSE(result.config.has_value());
    ASSERT_EQ(result.errors.size(), 1u) << (result.errors.empty() ? "" : result.errors[0].Format());
    EXPECT_EQ(result.errors[0].Format(), prefix + c.expected);
  }
}

TEST_F(ConfigTest, UserAndGroupAreResolvedForRoot) {
  // Told that it runs as root, the loader resolves the names without the test being root. The
  // first process names only a user and gets a group id as well; the second names only a group and
  // keeps an empty uid. An empty optional is not equal to 0, so the checks tell unset from root.
  const agent::LoadResult result =
      Load(kProcessBase +
               "command = [\"/bin/true\"]\nuser = \"root\"\n[[base.process]]\n"
               "command = [\"/bin/true\"]\ngroup = \"root\"\n",
           true);
  ASSERT_TRUE(result.config);
  const auto& processes = result.config->bases[0].processes;
  EXPECT_EQ(processes[0].uid, 0u);
  EXPECT_EQ(processes[0].gid, 0u);
  EXPECT_EQ(processes[0].user, "root");
  EXPECT_FALSE(processes[1].uid.has_value());
  EXPECT_EQ(processes[1].gid, 0u);
}

}  // namespace

// Who may do what: the rules of a file, decided for a table of signers.
TEST_F(ConfigTest, AuthorizationRulesDecideBySignerCommandAndBase) {
  // The ops group, alice and bob, may start and stop web and bases that begin with "web-"; alice
  // alone may stop APP and those that begin with "CACHE-"; everyone may ask for the status of any
  // base. One matching rule is enough: alice may stop APP through the second, though the first
  // does not cover it. What no rule grants is refused, as when alice stops db.
  const agent::LoadResult loaded = Load(
      "[authorization.groups]\nops = [\"alice\", \"bob\"]\n"
      "[[authorization.rule]]\nwho = [\"@ops\"]\ncommands = [\"start\", \"stop\"]\n"
      "bases = [\"web\", \"web-*\"]\n"
      "[[authorization.rule]]\nwho = [\"alice\"]\ncommands = [\"stop\"]\n"
      "bases = [\"APP\", \"CACHE-*\"]\n"
      "[[authorization.rule]]\nwho = [\"*\"]\ncommands = [\"status\"]\nbases = [\"*\"]\n");
  ASSERT_TRUE(loaded.config) << loaded.errors.at(0).Format();
  const agent::AccessPolicy policy(loaded.config->authorization);
  EXPECT_TRUE(policy.Enforced());
  const agent::RequestSigner alice{0, "alice"}, carol{0, "carol"};
  // Rows whose signer has a status other than 0 are refused as not authenticated, whatever the
  // rules grant. The unsigned one asks for status, which the "*" rule gives to everyone, and the
  // busy one carries alice's name with a command she may give. So the signature is judged before
  // the rules, and "*" covers verified signers only.
  const struct {
    agent::RequestSigner signer;
    const char* command;
    const char* base;
    uint32_t returnCode;
  } cases[] = {
      {alice, "stop", "web", 0},
      {alice, "start", "web-2", 0},
      {alice, "stop", "db", protocol::kReturnNotAllowed},
      {carol, "stop", "web", protocol::kReturnNotAllowed},
      {carol, "status", "db", 0},
      // Base names are told apart by case, as the bases themselves are.
      {alice, "stop", "APP", 0},
      {alice, "stop", "app", protocol::kReturnNotAllowed},
      {alice, "stop", "CACHE-1", 0},
      {alice, "stop", "cache-1", protocol::kReturnNotAllowed},
      {alice, "stop", "Cache-1", protocol::kReturnNotAllowed},
      {{WTLIPC_SIGNER_UNSIGNED, ""}, "status", "web", protocol::kReturnNotAuthenticated},
      {{WTLIPC_SIGNER_UNKNOWN_KEY, "ab12"}, "stop", "web", protocol::kReturnNotAuthenticated},
      {{WTLIPC_SIGNER_BAD_SIGNATURE, ""}, "stop", "web", protocol::kReturnNotAuthenticated},
      {{WTLIPC_SIGNER_REPLAYED, ""}, "stop", "web", protocol::kReturnNotAuthenticated},
      {{WTLIPC_SIGNER_BUSY, "alice"}, "stop", "web", protocol::kReturnNotAuthenticated},
      {{WTLIPC_SIGNER_BEFORE_START, "alice"}, "stop", "web", protocol::kReturnNotAuthenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer.name + " " + c.command + " " + c.base);
    const agent::AccessDecision decision = policy.Decide(c.signer, c.command, c.base);
    EXPECT_EQ(decision.returnCode, c.returnCode);
    // A refusal must say why, and a grant must carry no reason.
    EXPECT_EQ(decision.reason.empty(), c.returnCode == 0);
  }
  // A full table of nonces is not told as a clock or a replay problem.
  const agent::AccessDecision busy = policy.Decide({WTLIPC_SIGNER_BUSY, "alice"}, "stop", "web");
  EXPECT_NE(busy.reason.find("try again"), std::string::npos) << busy.reason;
  const agent::RequestSigner busySigner{WTLIPC_SIGNER_BUSY, "alice"};
  EXPECT_STREQ(busySigner.StatusWord(), "busy");
  // Nor one signed before this agent started, which may have run already.
  const agent::RequestSigner early{WTLIPC_SIGNER_BEFORE_START, "alice"};
  EXPECT_NE(policy.Decide(early, "stop", "web").reason.find("before this agent started"),
            std::string::npos);
  EXPECT_STREQ(early.StatusWord(), "before-start");
  // Without rules: everyone, as before.
  const agent::AccessPolicy open{agent::AuthorizationConfig{}};
  // With no rules nothing is enforced, so even a signer with status 1 and no name may stop db,
  // which alice was refused above.
  EXPECT_FALSE(open.Enforced());
  EXPECT_EQ(open.Decide({1, ""}, "stop", "db").returnCode, 0u);
}

TEST_F(ConfigTest, MetricsAreServedOnLoopbackUnlessRemoteIsAllowed) {
  // Without metrics_allow_remote only a numeric loopback address passes, and the second row shows
  // that this covers more than the usual one. Port 0 is accepted, 65536 is one more than a port
  // can hold, and a sign before the number is refused. An IPv6 address needs its brackets, since
  // without them the port could not be told from the last group of the address. Even the name
  // localhost is refused. The last two rows use addresses that are not loopback and pass because
  // the switch is on.
  const struct {
    const char* text;
    std::optional<agent::ListenAddress> expected;  // none: refused
  } cases[] = {
      {"metrics_listen = \"127.0.0.1:9464\"", agent::ListenAddress{"127.0.0.1", 9464}},
      {"metrics_listen = \"127.1.2.3:0\"", agent::ListenAddress{"127.1.2.3", 0}},
      {"metrics_listen = \"[::1]:9464\"", agent::ListenAddress{"::1", 9464}},
      {"metrics_listen = \"0.0.0.0:9464\"", std::nullopt},
      {"metrics_listen = \"192.0.2.7:9464\"", std::nullopt},
      {"metrics_listen = \"[::]:9464\"", std::nullopt},
      {"metrics_listen = \"localhost:9464\"", std::nullopt},
      {"metrics_listen = \"::1:9464\"", std::nullopt},
      {"metrics_listen = \"127.0.0.1:65536\"", std::nullopt},
      {"metrics_listen = \"127.0.0.1\"", std::nullopt},
      {"metrics_listen = \"127.0.0.1:+1\"", std::nullopt},
      {"metrics_allow_remote = true\nmetrics_listen = \"0.0.0.0:9464\"",
       agent::ListenAddress{"0.0.0.0", 9464}},
      {"metrics_allow_remote = true\nmetrics_listen = \"[2001:db8::1]:80\"",
       agent::ListenAddress{"2001:db8::1", 80}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.text);
    const agent::LoadResult result = Load(std::string(entry.text) + "\n");
    if (!entry.expected) {
      ASSERT_EQ(result.errors.size(), 1u);
      // The refusals have different causes, from a bad port to a remote address, so the key is
      // checked and not the text.
      EXPECT_EQ(result.errors[0].key, "metrics_listen");
      continue;
    }
    ASSERT_TRUE(result.config) << result.errors[0].Format();
    EXPECT_EQ(result.config->metricsListen, entry.expected);
  }
  // Off unless set.
  EXPECT_FALSE(Load("").config->metricsListen);
}
