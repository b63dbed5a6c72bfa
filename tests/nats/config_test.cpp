// The configuration: what a file sets, and the one-line errors for what it
// gets wrong, none of which may show a value.
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host.h"
#include "nats_server.h"
#include "transport.h"

namespace wtlipc_nats {
namespace {

namespace fs = std::filesystem;

LoadedSettings Load(const std::string& text, const std::string& table = {}) {
  return LoadSettingsText(text, "test.toml", table, "/nonexistent");
}

TEST(ConfigTest, EmptyFileGivesDefaults) {
  const LoadedSettings loaded = Load("");
  ASSERT_TRUE(loaded.Ok());
  EXPECT_EQ(loaded.settings.servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
  EXPECT_EQ(loaded.settings.connectTimeoutMs, 1000u);
  EXPECT_EQ(loaded.settings.pingIntervalMs, 5000u);
  EXPECT_FALSE(loaded.settings.retryConnect);
  EXPECT_EQ(loaded.settings.subjectPrefix, "talven");
  EXPECT_TRUE(loaded.settings.defaultAddresses);
}

TEST(ConfigTest, ReadsEveryPlainKey) {
  const LoadedSettings loaded = Load(R"(
servers = ["nats://a:4222", "tls://b:4443"]
connect_timeout_ms = 250
ping_interval_ms = 2000
retry_connect = true
subject_prefix = "fleet.east"
inbox_prefix = "fleet.east.inbox.alice"
clock_skew_ms = 250
[system]
name = "SYS1"
addresses = ["TCP::Sys1.Example.com", "X25::ABC"]
default_addresses = false
node_group = "sys1-nodes_7Fq2Lx9"
[timeouts]
"TCP::sys1::SvcMgr" = 1500
"tcp::Sys2::SvcMgr" = 700
)");
  ASSERT_TRUE(loaded.Ok()) << loaded.errors.front();
  const Settings& s = loaded.settings;
  EXPECT_EQ(s.servers.size(), 2u);
  EXPECT_EQ(s.connectTimeoutMs, 250u);
  EXPECT_EQ(s.pingIntervalMs, 2000u);
  EXPECT_TRUE(s.retryConnect);
  EXPECT_EQ(s.subjectPrefix, "fleet.east");
  EXPECT_EQ(s.inboxPrefix, "fleet.east.inbox.alice");
  EXPECT_EQ(s.clockSkewMs, 250u);
  EXPECT_EQ(s.systemName, "SYS1");
  EXPECT_EQ(s.addresses.size(), 2u);
  EXPECT_FALSE(s.defaultAddresses);
  EXPECT_EQ(s.nodeGroup, "sys1-nodes_7Fq2Lx9");
  EXPECT_EQ(s.timeouts.at("TCP::sys1::SvcMgr"), 1500u);
  // Kept under the destination's normalized name, as sends look it up.
  EXPECT_EQ(s.timeouts.at("TCP::sys2::SvcMgr"), 700u);
}

TEST(ConfigTest, KeysInATableOfALargerFile) {
  const std::string text = R"(
agent_key = "not ours"
[messaging]
connect_timeout_ms = 300
[messaging.system]
name = "SYS2"
[other]
whatever = 1
)";
  const LoadedSettings loaded = Load(text, "messaging");
  ASSERT_TRUE(loaded.Ok()) << loaded.errors.front();
  EXPECT_EQ(loaded.settings.connectTimeoutMs, 300u);
  EXPECT_EQ(loaded.settings.systemName, "SYS2");
  EXPECT_TRUE(Load(text, "absent").Ok());  // no table: defaults
}

struct ErrorCase {
  const char* text;
  const char* table;
  const char* expected;  // the whole error line
};

TEST(ConfigTest, EachProblemIsOneLineNamingFileLineAndKey) {
  const ErrorCase cases[] = {
      {"colour = 1\n", "", "test.toml:1: colour: unknown key"},
      {"\n\xC2\xA1 = 1\n", "",
       "test.toml:2: file: a byte outside ASCII: write other characters as \\uXXXX escapes in "
       "strings"},
      {"\n\n[system]\nnick = \"x\"\n", "", "test.toml:4: system.nick: unknown key"},
      {"connect_timeout_ms = \"fast\"\n", "",
       "test.toml:1: connect_timeout_ms: must be a whole number from 1 to 600000"},
      {"connect_timeout_ms = 0\n", "",
       "test.toml:1: connect_timeout_ms: must be a whole number from 1 to 600000"},
      {"ping_interval_ms = 99\n", "",
       "test.toml:1: ping_interval_ms: must be a whole number from 100 to 600000"},
      {"retry_connect = 1\n", "",
       "test.toml:1: retry_connect: expected a boolean, found an integer"},
      {"servers = \"nats://a\"\n", "", "test.toml:1: servers: must be a list of strings"},
      {"servers = []\n", "",
       "test.toml:1: servers: must be a non-empty list of nats:// or tls:// URLs"},
      {"servers = [\"http://a\"]\n", "",
       "test.toml:1: servers: must be a non-empty list of nats:// or tls:// URLs"},
      {"subject_prefix = \"a.*\"\n", "",
       "test.toml:1: subject_prefix: must be dot-separated words of letters, digits, '-' and '_'"},
      {"inbox_prefix = \"a.>\"\n", "",
       "test.toml:1: inbox_prefix: must be dot-separated words of letters, digits, '-' and '_'"},
      {"system = 3\n", "", "test.toml:1: system: expected a table, found an integer"},
      {"[system]\naddresses = [\"sys1\"]\n", "",
       "test.toml:2: system.addresses: each address must be TYPE::ADDRESS, both parts non-empty"},
      {"[system]\nnode_group = \"nodes\"\n", "",
       "test.toml:2: system.node_group: must be 16 to 64 letters, digits, '-' and '_'"},
      {"[system]\nnode_group = \"sys1 nodes 7Fq2Lx9\"\n", "",
       "test.toml:2: system.node_group: must be 16 to 64 letters, digits, '-' and '_'"},
      {"[auth]\n# only the password\npassword = \"hunter2\"\n", "",
       "test.toml:3: auth.password: a password is never written here: use password_file"},
      {"[tls]\nca = \"missing.pem\"\n", "", "test.toml:2: tls.ca: the file cannot be read"},
      {"[system]\nname = \"SYS\\u0000X\"\n", "",
       "test.toml:2: system.name: must not contain a zero byte"},
      {"[timeouts]\nSvcMgr = -5\n", "",
       "test.toml:2: timeouts.SvcMgr: must be a whole number from 1 to 2147483647"},
      {"[messaging]\nservers = 1\n", "messaging",
       "test.toml:2: messaging.servers: must be a list of strings"},
      {"messaging = 1\n", "messaging",
       "test.toml:1: messaging: expected a table, found an integer"},
  };
  for (const ErrorCase& c : cases) {
    const LoadedSettings loaded = Load(c.text, c.table);
    ASSERT_EQ(loaded.errors.size(), 1u) << c.text;
    EXPECT_EQ(loaded.errors.front(), c.expected);
    EXPECT_EQ(loaded.errors.front().find("hunter2"), std::string::npos);
  }
}

TEST(ConfigTest, SyntaxErrorNamesItsLine) {
  const LoadedSettings loaded = Load("servers = [\"nats://a\"]\nretry_connect = \n");
  ASSERT_EQ(loaded.errors.size(), 1u);
  EXPECT_EQ(loaded.errors.front().rfind("test.toml:2: syntax: ", 0), 0u) << loaded.errors.front();
}

TEST(ConfigTest, AuthNeedsOneCompleteWay) {
  const fs::path directory = testing_support::MakeTemporaryDirectory("wtlipc-config");
  ASSERT_FALSE(directory.empty());
  std::ofstream(directory / "creds") << "x";
  std::ofstream(directory / "pw") << "secret\n";
  const auto load = [&](const std::string& auth) {
    return LoadSettingsText("[auth]\n" + auth + "allow_unprivileged_local_server = true\n",
                            "test.toml", "", directory.string());
  };
  EXPECT_TRUE(load("user = \"u\"\npassword_file = \"pw\"\n").Ok());
  EXPECT_EQ(load("user = \"u\"\npassword_file = \"pw\"\n").settings.auth.passwordFile,
            (directory / "pw").string());
  EXPECT_TRUE(load("credentials = \"creds\"\n").Ok());
  EXPECT_EQ(load("user = \"u\"\n").errors,
            std::vector<std::string>{"test.toml:1: auth: user and password_file go together"});
  EXPECT_EQ(load("nkey_seed = \"creds\"\n").errors,
            std::vector<std::string>{"test.toml:1: auth: nkey and nkey_seed go together"});
  EXPECT_EQ(load("credentials = \"creds\"\nuser = \"u\"\npassword_file = \"pw\"\n").errors.size(),
            1u);
  fs::remove_all(directory);
}

// The password file is read when the configuration is, under the rules of
// every secret: a device or a FIFO in its place once made --check pass and
// the connection read without end or wait for ever.
TEST(ConfigTest, APasswordFileMustBeASmallRegularFileOnlyItsOwnerMayChange) {
  const fs::path directory = testing_support::MakeTemporaryDirectory("wtlipc-password");
  ASSERT_FALSE(directory.empty());
  std::ofstream(directory / "pw") << "secret\n";
  std::ofstream(directory / "large") << std::string(8192, 'x');
  std::ofstream(directory / "open") << "secret\n";
  fs::permissions(directory / "open", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::others_read |
                                          fs::perms::others_write);
  ASSERT_EQ(mkfifo((directory / "fifo").c_str(), 0600), 0);
  const struct {
    std::string file;
    std::string error;  // empty: accepted
  } cases[] = {
      {"pw", ""},
      {"/dev/zero", "/dev/zero: is not a regular file"},
      {"fifo", (directory / "fifo").string() + ": is not a regular file"},
      {"large", (directory / "large").string() + ": is larger than 4096 bytes"},
      {"open", (directory / "open").string() + ": permissions 0646 are too open"},
  };
  for (const auto& c : cases) {
    const LoadedSettings loaded =
        LoadSettingsText("[auth]\nuser = \"u\"\npassword_file = \"" + c.file +
                             "\"\nallow_unprivileged_local_server = true\n",
                         "test.toml", "", directory.string());
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.Ok()) << c.file;
      continue;
    }
    ASSERT_EQ(loaded.errors.size(), 1u) << c.file;
    EXPECT_EQ(loaded.errors.front().rfind("test.toml:3: auth.password_file: " + c.error, 0), 0u)
        << loaded.errors.front();
  }
  fs::remove_all(directory);
}

// A list of trusted keys reached through a link another user planted where
// anyone may write names whatever that user chose.
TEST(ConfigTest, AListOfTrustedKeysReachedThroughAStrangersLinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path directory = testing_support::MakeTemporaryDirectory("wtlipc-keypath");
  ASSERT_FALSE(directory.empty());
  fs::permissions(directory, fs::perms::sticky_bit | fs::perms::all);
  std::ofstream(directory / "known_systems") << "# none yet\n";
  const std::string planted = (directory / "planted").string();
  ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " +
                         (directory / "known_systems").string() + " " + planted)
                            .c_str()),
            0);
  const auto load = [&](const std::string& file) {
    return LoadSettingsText("[signing]\nknown_systems = \"" + file + "\"\n", "test.toml", "",
                            directory.string());
  };
  EXPECT_TRUE(load("known_systems").Ok());
  const LoadedSettings loaded = load("planted");
  ASSERT_EQ(loaded.errors.size(), 1u);
  EXPECT_EQ(loaded.errors.front(), "test.toml:2: signing.known_systems: " + planted +
                                       ": reached through the symbolic link " + planted +
                                       " of user 65534 in " + directory.string() +
                                       ", which others may write in: name the file itself");
  fs::remove_all(directory);
}

// While a server on a port of this system that anyone may listen on is
// down, whoever listens there gets the password: refused unless the server
// proves itself by its port, by TLS, or the file accepts the risk.
TEST(ConfigTest, APasswordGoesToNoLocalServerThatAnyoneCouldHaveStarted) {
  if (host::UnprivilegedPortStart() <= 942 || host::UnprivilegedPortStart() > 4222) {
    GTEST_SKIP() << "ports from 942 to 4221 are not all privileged here (unprivileged from "
                 << host::UnprivilegedPortStart() << ")";
  }
  const fs::path directory = testing_support::MakeTemporaryDirectory("wtlipc-config");
  ASSERT_FALSE(directory.empty());
  std::ofstream(directory / "pw") << "secret\n";
  std::ofstream(directory / "ca.pem") << "x";
  const std::string password = "[auth]\nuser = \"u\"\npassword_file = \"pw\"\n";
  const std::string refused =
      ", a port of this system that any local user may listen on while its server is down";
  const struct {
    const char* label;
    std::string text;
    std::string error;  // empty: valid
  } cases[] = {
      {"loopback, high port", "servers = [\"nats://127.0.0.1:4222\"]\n" + password,
       "test.toml:2: auth: a password would go to 127.0.0.1:4222" + refused},
      {"the default server", password,
       "test.toml:1: auth: a password would go to 127.0.0.1:4222" + refused},
      {"localhost, no port", "servers = [\"nats://localhost\"]\n" + password,
       "test.toml:2: auth: a password would go to localhost:4222" + refused},
      {"IPv6 loopback", "servers = [\"nats://[::1]:4223\"]\n" + password,
       "test.toml:2: auth: a password would go to ::1:4223" + refused},
      {"one of several",
       "servers = [\"nats://nats.example:4222\", \"nats://127.9.9.9:5000\"]\n" + password,
       "test.toml:2: auth: a password would go to 127.9.9.9:5000" + refused},
      {"a password in the URL", "servers = [\"nats://u:hunter2@127.0.0.1:4222\"]\n",
       "test.toml:1: servers: a password would go to 127.0.0.1:4222" + refused},
      {"no valid port", "servers = [\"nats://127.0.0.1:99999\"]\n" + password,
       "test.toml:2: auth: a password would go to 127.0.0.1" + refused},
      {"loopback, privileged port", "servers = [\"nats://127.0.0.1:942\"]\n" + password, ""},
      {"another system", "servers = [\"nats://nats.example:4222\"]\n" + password, ""},
      {"TLS by its URL", "servers = [\"tls://127.0.0.1:4222\"]\n" + password, ""},
      {"TLS by its table", password + "[tls]\nca = \"ca.pem\"\n", ""},
      {"accepted by the file", password + "allow_unprivileged_local_server = true\n", ""},
      {"a password holding '/' in the URL", "servers = [\"nats://u:hun/ter2@127.0.0.1:4222\"]\n",
       "test.toml:1: servers: a password would go to 127.0.0.1:4222" + refused},
      {"a token in the URL", "servers = [\"nats://hunter2@127.0.0.1:4222\"]\n",
       "test.toml:1: servers: a password would go to 127.0.0.1:4222" + refused},
      {"only a signature goes", "[auth]\ncredentials = \"ca.pem\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const LoadedSettings loaded = LoadSettingsText(c.text, "test.toml", "", directory.string());
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.Ok()) << loaded.errors.front();
      continue;
    }
    ASSERT_EQ(loaded.errors.size(), 1u);
    EXPECT_TRUE(loaded.errors.front().starts_with(c.error + ": give the server a port below "))
        << loaded.errors.front();
    EXPECT_EQ(loaded.errors.front().find("hunter2"), std::string::npos);
  }
  // The same check where the library's keys are a table of another file.
  const LoadedSettings agent = LoadSettingsText(
      "[messaging]\nservers = [\"nats://127.0.0.1:4222\"]\n[messaging.auth]\n"
      "user = \"u\"\npassword_file = \"pw\"\n",
      "agent.toml", "messaging", directory.string());
  ASSERT_EQ(agent.errors.size(), 1u);
  EXPECT_TRUE(agent.errors.front().starts_with("agent.toml:3: messaging.auth: a password would go"))
      << agent.errors.front();
  EXPECT_EQ(Load("[auth]\nallow_unprivileged_local_server = 1\n").errors,
            std::vector<std::string>{"test.toml:2: auth.allow_unprivileged_local_server: expected "
                                     "a boolean, found an integer"});
  fs::remove_all(directory);
}

// Whoever may change a list of trusted keys may add a key of their own.
TEST(ConfigTest, AListOfTrustedKeysOthersMayChangeIsRefused) {
  const fs::path directory =
      fs::temp_directory_path() / ("wtlipc_trust_" + std::to_string(getpid()));
  fs::create_directories(directory);
  const std::string keys = (directory / "known_systems").string();
  std::ofstream(keys) << "# none yet\n";
  const auto load = [&] {
    return LoadSettingsText("[signing]\nknown_systems = \"known_systems\"\n", "test.toml", "",
                            directory.string());
  };
  fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read);
  EXPECT_EQ(load().errors, std::vector<std::string>{"test.toml:2: signing.known_systems: " + keys +
                                                    ": permissions 0664 are too open: only its "
                                                    "owner may change this file (chmod go-w)"});
  fs::permissions(keys, fs::perms::group_write, fs::perm_options::remove);
  EXPECT_TRUE(load().Ok());
  fs::remove_all(directory);
}

TEST(ConfigTest, UnreadableFileIsAnError) {
  const LoadedSettings loaded = LoadSettingsFile("/nonexistent/wtlipc.toml", "");
  EXPECT_EQ(loaded.errors,
            std::vector<std::string>{
                "/nonexistent/wtlipc.toml:0: file: cannot be read: No such file or directory"});
}

// The servers' URLs go to the log without the user and password, whatever
// characters the password holds.
TEST(ConfigTest, AServersUrlIsLoggedWithoutItsPassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://u:secret@127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://u:se/cret@host:4222", "nats://host:4222"},
      {"nats://u:se@cr/et@host", "nats://host"},
      {"tls://u:se?c#ret@host:4222", "tls://host:4222"},
      {"u:se/cret@host:4222", "host:4222"},
      {"nats://token/secret@[::1]:4222", "nats://[::1]:4222"},
  };
  for (const auto& server : cases) {
    const std::string shown = ShownUrl(server.url);
    EXPECT_EQ(shown, server.shown) << server.url;
    EXPECT_EQ(shown.find("se"), std::string::npos) << server.url;
  }
}

}  // namespace
}  // namespace wtlipc_nats
