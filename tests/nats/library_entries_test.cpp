// The built library's own entries, loaded the way the agent loads them:
// the configuration check, and the simple state of the optional entries.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "messaging/ipc_abi.h"
#include "messaging/ipc_binding.h"
#include "nats_server.h"

namespace {

namespace fs = std::filesystem;

// Each test opens the library again and gets its own scratch directory. Since nothing closes the
// handle, all tests in this process share one loaded copy, and whatever state an entry leaves in
// it carries over to the next test.
class LibraryEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every function the library needs here, so a missing one fails this load
    // instead of a later call. RTLD_LOCAL keeps its symbols out of the global scope, so they are
    // reached through the handle.
    library_ = dlopen(NATS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    directory_ = testing_support::MakeTemporaryDirectory("wtlipc-entries");
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Fn must match the entry's real signature, for the cast checks nothing. A name the library does
  // not export gives null, so callers assert the pointer before they call through it.
  template <typename Fn>
  Fn Entry(const char* name) {
    return reinterpret_cast<Fn>(dlsym(library_, name));
  }

  fs::path Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(directory_ / name) << text;
    return directory_ / name;
  }

  void* library_ = nullptr;  // stays loaded: the library is never unloaded
  fs::path directory_;
};

TEST_F(LibraryEntriesTest, CheckConfigurationCountsAndPrintsEachProblem) {
  const auto check = Entry<WtlipcCheckConfigurationFn>("WtlipcCheckConfiguration");
  ASSERT_NE(check, nullptr);
  const fs::path good = Write("good.toml", "[messaging]\nconnect_timeout_ms = 200\n");
  const fs::path bad =
      Write("bad.toml", "[messaging]\ncolour = 1\n[messaging.auth]\npassword = \"hunter2\"\n");
  const struct {
    fs::path path;
    const char* table;
    uint32_t errors;
    std::string output;
  } cases[] = {
      {good, "messaging", 0, ""},
      {good, nullptr, 1, good.string() + ":1: messaging: unknown key\n"},
      {bad, "messaging", 2,
       bad.string() + ":2: messaging.colour: unknown key\n" + bad.string() +
           ":4: messaging.auth.password: a password is never written here: use password_file\n"},
      {directory_ / "missing.toml", "", 1,
       (directory_ / "missing.toml").string() +
           ":0: file: cannot be read: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check(c.path.c_str(), c.table, nullptr), c.errors) << c.path;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.output);
  }
  // The agent's reload puts its own words before each line.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check(bad.c_str(), "messaging", "reload refused: "), 2u);
  const std::string output = ::testing::internal::GetCapturedStderr();
  // A find at position 0 means the output starts with this text.
  EXPECT_EQ(output.rfind("reload refused: " + bad.string() + ":2: ", 0), 0u) << output;
  // The leading newline shows that the prefix opens the second line as well, not just the whole
  // output.
  EXPECT_NE(output.find("\nreload refused: " + bad.string() + ":4: "), std::string::npos) << output;
}

TEST_F(LibraryEntriesTest, OptionalEntriesKeepSimpleState) {
  const auto setFlags = Entry<Queue32SetFeatureFlagsFn>("Queue32SetFeatureFlags");
  const auto getFlags = Entry<Queue32GetFeatureFlagsFn>("Queue32GetFeatureFlags");
  const auto timeout = Entry<GetGlobalTimeoutFn>("GetGlobalTimeout");
  const auto mac = Entry<Queue32LocalMACAddrFn>("Queue32LocalMACAddr");
  ASSERT_TRUE(setFlags && getFlags && timeout && mac);
  setFlags(0x5A);
  EXPECT_EQ(getFlags(), 0x5Au);
  EXPECT_EQ(timeout("TCP::sys1::SvcMgr", 10000), 10000u);  // nothing configured
  EXPECT_NE(mac(), nullptr);
  // A lookup through a handle also searches the library's dependencies, so null means that none of
  // them exports this name either.
  EXPECT_EQ(dlsym(library_, "_ZNSt6vectorIiSaIiEED1Ev"), nullptr);  // only the entries leave
}

TEST_F(LibraryEntriesTest, KnowsThisSystemsNameAndAddresses) {
  testing_support::NatsServer server;
  ASSERT_TRUE(server.Running()) << server.Log();
  // The server list must come before the [system] header, or TOML would count it as part of that
  // table.
  const fs::path config =
      Write("system.toml", "servers = [\"" + server.Url() +
                               "\"]\n[system]\nname = \"Sys.One\"\n"
                               "addresses = [\"TCP::Sys1-Host\", \"X25::AbC\"]\n"
                               "default_addresses = false\n");
  // Set before init() so that the library starts with this file; the last argument replaces any
  // value already in the environment.
  setenv("WTLIPC_CONFIG", config.c_str(), 1);
  const auto init = Entry<InitApplicationFn>("InitApplication");
  const auto term = Entry<TermApplicationFn>("TermApplication");
  const auto name = Entry<WtlipcLocalSystemNameFn>("WtlipcLocalSystemName");
  const auto isLocal = Entry<WtlipcIsLocalAddressFn>("WtlipcIsLocalAddress");
  ASSERT_TRUE(init && term && name && isLocal);
  ASSERT_EQ(init(), 1);
  char buffer[16] = {};
  // The length leaves out the terminator: 7 characters need 8 bytes, and 16 are offered.
  EXPECT_EQ(name(buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "Sys.One");
  char small[4] = {};
  EXPECT_EQ(name(small, sizeof small), 7u);  // too small: only the length
  // Not even a cut-off "Sys" is left behind, though it would fit with its terminator.
  EXPECT_STREQ(small, "");
  const struct {
    const char* type;
    const char* address;
    uint32_t local;
  } cases[] = {// Types compare without regard to case, and so do TCP addresses.
               {"TCP", "sys1-host", 1},
               {"TCP", "SYS1-HOST", 1},
               {"X25", "AbC", 1},
               {"x25", "AbC", 1},
               {"X25", "abc", 0},
               {"tcp", "sys1-host", 1},
               {"TCP", "other", 0},
               // Loopback names and addresses are every system's own.
               {"TCP", "localhost", 1},
               {"tcp", "127.0.0.1", 1},
               {"TCP", "::1", 1},
               {"TCP", "[::1]", 1},
               {"X25", "localhost", 0},
               {"TCP", "128.0.0.1", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(isLocal(c.type, c.address), c.local) << c.type << "::" << c.address;
  }
  // Ends the library's use of the server while it still runs; the server object goes only at the
  // end of this scope.
  term();
  unsetenv("WTLIPC_CONFIG");
}

}  // namespace

// The binding resolves each extension entry under its own name: a program
// reaches it through the one table, never by a lookup of its own.
TEST_F(LibraryEntriesTest, BindingResolvesEveryExtensionEntry) {
  messaging::IpcEntryTable table;
  // Must be set before ResolveEntries, which looks the names up through it.
  table.library = new messaging::DynamicLibrary(library_);  // wraps, never frees
  messaging::ResolveEntries(table);
  // Turns function pointers of different signatures into one type, so they fit in one array and
  // compare with what dlsym returns.
  const auto p = [](auto fn) { return reinterpret_cast<void*>(fn); };
  const std::pair<const char*, void*> entries[] = {
      {"WtlipcLocalSystemName", p(table.WtlipcLocalSystemName)},
      {"WtlipcIsLocalAddress", p(table.WtlipcIsLocalAddress)},
      {"WtlipcCheckConfiguration", p(table.WtlipcCheckConfiguration)},
      {"WtlipcDroppedMessages", p(table.WtlipcDroppedMessages)},
      {"WtlipcRequestExpired", p(table.WtlipcRequestExpired)},
      {"WtlipcConfigurationAuthenticates", p(table.WtlipcConfigurationAuthenticates)},
      {"WtlipcStartProblem", p(table.WtlipcStartProblem)},
      {"WtlipcRequestSigner", p(table.WtlipcRequestSigner)},
      {"WtlipcPeekRequestSigner", p(table.WtlipcPeekRequestSigner)},
      {"WtlipcClaimRequest", p(table.WtlipcClaimRequest)}};
  for (const auto& [name, entry] : entries) {
    // Checked apart from the comparison below, which would also pass if both sides were null.
    EXPECT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry, dlsym(library_, name)) << name;
  }
  // The library itself stays loaded through the fixture's handle.
  delete table.library;
}
