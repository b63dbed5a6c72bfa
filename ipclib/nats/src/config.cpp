#include "config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "configfile/table_reader.h"
#include "configfile/toml_file.h"
#include "host.h"
#include "messaging/network_address.h"
#include "platform/parse_number.h"
#include "server_url.h"
#include "subjects.h"

namespace wtlipc_nats {
namespace {

constexpr int64_t kMaxConnectTimeoutMs = 600000;
constexpr int64_t kMinPingIntervalMs = 100;
constexpr int64_t kMaxPingIntervalMs = 600000;
constexpr int64_t kMaxClockSkewMs = 60000;
constexpr int64_t kMaxTimeoutMs = 0x7FFFFFFF;

// Dot-separated words of letters, digits, '-' and '_': wildcards, blanks
// and empty tokens would change which subjects the prefix covers.
bool IsSubjectPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.front() == '.' || prefix.back() == '.') return false;
  if (prefix.find("..") != std::string::npos) return false;
  for (const char c : prefix) {
    const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    if (!word && c != '.') return false;
  }
  return true;
}

// A queue group name long enough that no one guesses it.
bool IsNodeGroup(const std::string& group) {
  if (group.size() < 16 || group.size() > 64) return false;
  return std::all_of(group.begin(), group.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

constexpr std::string_view kTlsScheme = "tls://";
constexpr const char* kNoTls =
    "TLS is not available in this build of the library: give nats:// servers on a trusted "
    "network or over loopback";

constexpr uint32_t kDefaultServerPort = 4222;

// What a password's way to one server needs to know of its URL.
struct ServerAddress {
  bool credentials = false;      // a user (and password) written into the URL
  std::string host;              // without brackets
  std::optional<uint32_t> port;  // nothing: not a valid port
};

ServerAddress AddressOf(std::string_view written) {
  ServerAddress out;
  const ServerUrl split = SplitServerUrl(written);
  out.credentials = split.credentials;
  std::string_view url = split.server.substr(0, split.server.find('/'));
  std::string_view port;
  if (url.starts_with('[')) {
    const size_t close = url.find(']');
    if (close == std::string_view::npos) return out;
    out.host = std::string(url.substr(1, close - 1));
    url.remove_prefix(close + 1);
    if (!url.empty() && !url.starts_with(':')) return out;
    port = url.empty() ? std::string_view() : url.substr(1);
  } else {
    const size_t colon = url.rfind(':');
    out.host = std::string(url.substr(0, colon));
    port = colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
  }
  if (port.empty()) {
    out.port = kDefaultServerPort;
    return out;
  }
  out.port = platform::ParseNumber<uint32_t>(port, 0, 65535);
  return out;
}

// A port of this system below the unprivileged ones is held by root or by a
// server given the right to it: whoever listens there has proved that much.
// On another port any local user can listen while the real server is down,
// and would be sent the password.
bool ReachesUnprovedLocalServer(const ServerAddress& server) {
  if (!messaging::IsLoopbackAddress(messaging::NormalizeNetworkAddress("TCP", server.host))) {
    return false;
  }
  return !server.port || *server.port >= host::UnprivilegedPortStart();
}

bool IsServerUrl(const std::string& url) {
  for (const char* scheme : {"nats://", "tls://"}) {
    const std::string_view s(scheme);
    if (url.size() > s.size() && url.compare(0, s.size(), s) == 0) {
      return url.find_first_of(" \t\r\n") == std::string::npos;
    }
  }
  return false;
}

using configfile::LineOf;
using configfile::TableReader;

// Reads the library's table of the file, collecting one error line per
// problem.
class SettingsReader {
 public:
  SettingsReader(std::string displayName, std::string baseDirectory, LoadedSettings& out)
      : problems_(std::move(displayName)), base_(std::move(baseDirectory)), out_(out) {}

  configfile::Problems& problems() { return problems_; }
  // The errors in the order of their lines in the file.
  void Finish() {
    for (std::string& line : problems_.TakeLines()) out_.errors.push_back(std::move(line));
  }

  void ReadTop(const toml::table& table, const std::string& path);

 private:
  void ReadSystem(TableReader& top);
  void ReadAuth(TableReader& top);
  void ReadTls(TableReader& top);
  void ReadTimeouts(TableReader& top);
  void ReadSigning(TableReader& top);
  void LoadKeyFile(TableReader& reader, std::string_view key);
  void CheckOwnKeyIsKnown(TableReader& signing);
  // A file's lines through `parse`, its problems as errors of `key`.
  template <typename Parsed>
  void LoadKeyList(TableReader& reader, std::string_view key, std::string& path,
                   Parsed (*parse)(std::string_view, const std::string&), Parsed& into);
  void CheckAuth(uint32_t line, const std::string& key);
  void CheckPasswordDestinations();

  void Milliseconds(TableReader& reader, std::string_view key, int64_t low, int64_t high,
                    uint32_t& into);
  void ReadableFile(TableReader& reader, std::string_view key, std::string& into);
  void SecretFile(TableReader& reader, std::string_view key, std::string& into);
  void Servers(TableReader& reader);
  void Addresses(TableReader& reader);
  void Prefix(TableReader& reader, std::string_view key, std::string& out);

  configfile::Problems problems_;
  std::string base_;
  LoadedSettings& out_;
  // Where the keys a password's destination is checked by were written.
  std::pair<uint32_t, std::string> serversAt_{0, "servers"};
  std::pair<uint32_t, std::string> authAt_{0, "auth"};
};

void SettingsReader::Milliseconds(TableReader& reader, std::string_view key, int64_t low,
                                  int64_t high, uint32_t& into) {
  if (const auto value = reader.Integer(key, low, high)) into = static_cast<uint32_t>(*value);
}

void SettingsReader::ReadableFile(TableReader& reader, std::string_view key, std::string& into) {
  std::optional<std::string> path = reader.String(key);
  if (!path) return;
  if (path->empty()) {
    reader.Add(key, "must name a file");
    return;
  }
  if (!host::IsAbsolutePath(*path) && !base_.empty()) *path = host::JoinPath(base_, *path);
  if (!host::IsReadableFile(*path)) {
    reader.Add(key, "the file cannot be read");
    return;
  }
  into = *path;
}

// Read once here, so that a file the connection could not read is named
// with the other problems of the configuration.
void SettingsReader::SecretFile(TableReader& reader, std::string_view key, std::string& into) {
  std::string path;
  ReadableFile(reader, key, path);
  if (path.empty()) return;
  std::string secret;
  const std::optional<configfile::Problem> problem = configfile::ReadSecretLine(path, secret);
  configfile::Wipe(secret);
  // Kept even when refused, so that user and password_file still count as given.
  if (problem) reader.Add(key, path + ": " + problem->text);
  into = path;
}

void SettingsReader::Servers(TableReader& reader) {
  const toml::node* node = reader.Node("servers");
  if (node == nullptr) return;
  serversAt_ = {LineOf(*node), reader.KeyPath("servers")};
  std::optional<std::vector<std::string>> servers = reader.Strings("servers");
  if (!servers) return;
  bool valid = !servers->empty();
  for (const std::string& url : *servers) valid = valid && IsServerUrl(url);
  if (!valid) {
    reader.Add("servers", "must be a non-empty list of nats:// or tls:// URLs");
    return;
  }
  // Never connected to in the clear instead.
  const auto secure = [](const std::string& url) { return url.starts_with(kTlsScheme); };
  if (!host::TlsAvailable() && std::any_of(servers->begin(), servers->end(), secure)) {
    reader.Add("servers", kNoTls);
    return;
  }
  out_.settings.servers = std::move(*servers);
}

void SettingsReader::Addresses(TableReader& reader) {
  std::optional<std::vector<std::string>> addresses = reader.Strings("addresses");
  if (!addresses) return;
  for (const std::string& address : *addresses) {
    if (!ParseAddress(address)) {
      reader.Add("addresses", "each address must be TYPE::ADDRESS, both parts non-empty");
      return;
    }
  }
  out_.settings.addresses = std::move(*addresses);
}

void SettingsReader::Prefix(TableReader& reader, std::string_view key, std::string& out) {
  const std::optional<std::string> prefix = reader.String(key);
  if (!prefix) return;
  if (!IsSubjectPrefix(*prefix)) {
    reader.Add(key, "must be dot-separated words of letters, digits, '-' and '_'");
    return;
  }
  out = *prefix;
}

void SettingsReader::ReadTop(const toml::table& table, const std::string& path) {
  Settings& s = out_.settings;
  TableReader top(table, path, problems_);
  Servers(top);
  Milliseconds(top, "connect_timeout_ms", 1, kMaxConnectTimeoutMs, s.connectTimeoutMs);
  Milliseconds(top, "ping_interval_ms", kMinPingIntervalMs, kMaxPingIntervalMs, s.pingIntervalMs);
  if (const auto retry = top.Bool("retry_connect")) s.retryConnect = *retry;
  Milliseconds(top, "clock_skew_ms", 0, kMaxClockSkewMs, s.clockSkewMs);
  Prefix(top, "subject_prefix", s.subjectPrefix);
  Prefix(top, "inbox_prefix", s.inboxPrefix);
  ReadSystem(top);
  ReadAuth(top);
  if (host::TlsAvailable()) {
    ReadTls(top);
  } else if (top.Node("tls") != nullptr) {
    top.Add("tls", kNoTls);
  }
  ReadTimeouts(top);
  ReadSigning(top);
  top.RejectUnknown();
  CheckPasswordDestinations();
}

void SettingsReader::ReadSystem(TableReader& top) {
  const toml::table* table = top.Table("system");
  if (table == nullptr) return;
  Settings& s = out_.settings;
  TableReader system(*table, top.KeyPath("system"), problems_);
  if (const auto name = system.String("name")) {
    if (name->empty()) {
      system.Add("name", "must not be empty");
    } else {
      s.systemName = *name;
    }
  }
  Addresses(system);
  if (const auto defaults = system.Bool("default_addresses")) s.defaultAddresses = *defaults;
  if (const auto group = system.String("node_group")) {
    if (!IsNodeGroup(*group)) {
      system.Add("node_group", "must be 16 to 64 letters, digits, '-' and '_'");
    } else {
      s.nodeGroup = *group;
    }
  }
  system.RejectUnknown();
}

void SettingsReader::ReadAuth(TableReader& top) {
  const toml::table* table = top.Table("auth");
  if (table == nullptr) return;
  AuthSettings& a = out_.settings.auth;
  const std::string key = top.KeyPath("auth");
  authAt_ = {LineOf(*table), key};
  TableReader auth(*table, key, problems_);
  ReadableFile(auth, "credentials", a.credentials);
  if (const auto nkey = auth.String("nkey")) a.nkey = *nkey;
  ReadableFile(auth, "nkey_seed", a.nkeySeed);
  if (const auto user = auth.String("user")) a.user = *user;
  SecretFile(auth, "password_file", a.passwordFile);
  if (const auto allow = auth.Bool("allow_unprivileged_local_server")) {
    a.allowUnprivilegedLocalServer = *allow;
  }
  if (auth.Node("password") != nullptr) {
    auth.Add("password", "a password is never written here: use password_file");
  }
  auth.RejectUnknown();
  CheckAuth(LineOf(*table), key);
}
// One way of authenticating, each with what it needs.
void SettingsReader::CheckAuth(uint32_t line, const std::string& key) {
  const AuthSettings& a = out_.settings.auth;
  const int ways = (a.credentials.empty() ? 0 : 1) +
                   (a.nkey.empty() && a.nkeySeed.empty() ? 0 : 1) +
                   (a.user.empty() && a.passwordFile.empty() ? 0 : 1);
  if (ways > 1) {
    problems_.Add(line, key,
                  "give one of credentials, nkey with nkey_seed, or user with password_file");
  } else if (a.nkey.empty() != a.nkeySeed.empty()) {
    problems_.Add(line, key, "nkey and nkey_seed go together");
  } else if (a.user.empty() != a.passwordFile.empty()) {
    problems_.Add(line, key, "user and password_file go together");
  } else if (!a.user.empty() && !host::TlsAvailable()) {
    // Without TLS the password would cross the network as it is; an NKey
    // or credentials file only ever sends a signature.
    problems_.Add(line, key,
                  "a password needs TLS, which this build of the library lacks: use nkey with "
                  "nkey_seed, or credentials");
  }
}

// A password goes in the clear, or over TLS to a server whose certificate
// proves it; without TLS, never to a server on this system that anyone
// could have started, unless the file accepts that.
void SettingsReader::CheckPasswordDestinations() {
  const Settings& s = out_.settings;
  // Without TLS in the build a password is refused whatever the server.
  if (s.auth.allowUnprivilegedLocalServer || s.tls.Enabled() || !host::TlsAvailable()) return;
  for (const std::string& url : s.servers) {
    if (url.starts_with(kTlsScheme)) continue;
    const ServerAddress server = AddressOf(url);
    const bool inUrl = server.credentials;
    if ((!inUrl && s.auth.user.empty()) || !ReachesUnprovedLocalServer(server)) continue;
    // The host and port only: the URL may hold the password itself.
    const std::string where =
        server.host + (server.port ? ":" + std::to_string(*server.port) : std::string());
    const auto& [line, key] = inUrl ? serversAt_ : authAt_;
    problems_.Add(
        line, key,
        "a password would go to " + where +
            ", a port of this system that any local user may listen on while its server is "
            "down: give the server a port below " +
            std::to_string(host::UnprivilegedPortStart()) +
            ", use TLS, or set allow_unprivileged_local_server = true in the auth table");
    return;
  }
}

void SettingsReader::ReadTls(TableReader& top) {
  const toml::table* table = top.Table("tls");
  if (table == nullptr) return;
  TlsSettings& t = out_.settings.tls;
  TableReader tls(*table, top.KeyPath("tls"), problems_);
  ReadableFile(tls, "ca", t.ca);
  ReadableFile(tls, "cert", t.cert);
  ReadableFile(tls, "key", t.key);
  tls.RejectUnknown();
  if (t.cert.empty() != t.key.empty()) {
    top.Add("tls", "cert and key go together");
  } else if (const std::string problem = host::TlsFilesProblem(t.ca, t.cert, t.key);
             !problem.empty()) {
    tls.Add("cert", problem);
  }
}

void SettingsReader::ReadTimeouts(TableReader& top) {
  const toml::table* table = top.Table("timeouts");
  if (table == nullptr) return;
  TableReader timeouts(*table, top.KeyPath("timeouts"), problems_);
  for (auto&& [name, value] : *table) {
    if (const auto ms = timeouts.Integer(name.str(), 1, kMaxTimeoutMs)) {
      out_.settings.timeouts[DestinationKey(name.str())] = static_cast<uint32_t>(*ms);
    }
  }
}

void SettingsReader::ReadSigning(TableReader& top) {
  const toml::table* table = top.Table("signing");
  if (table == nullptr) return;
  SigningSettings& g = out_.settings.signing;
  TableReader signing(*table, top.KeyPath("signing"), problems_);
  LoadKeyFile(signing, "key_file");
  if (signing.Node("authorized_keys") != nullptr) {
    signing::KeyList list;
    LoadKeyList(signing, "authorized_keys", g.authorizedKeysFile, &signing::ParseAuthorizedKeys,
                list);
    g.authorizedKeys = std::move(list.keys);
  }
  if (signing.Node("known_systems") != nullptr) {
    signing::SystemKeyList list;
    LoadKeyList(signing, "known_systems", g.knownSystemsFile, &signing::ParseKnownSystems, list);
    g.knownSystems = std::move(list.systems);
  }
  CheckOwnKeyIsKnown(signing);
  Milliseconds(signing, "max_age_ms", 1000, 3600 * 1000, g.maxAgeMs);
  // 24 bytes each: a million is 24 MB for one key.
  if (const auto nonces = signing.Integer("nonces_per_key", 1, 1 << 20)) {
    g.noncesPerKey = static_cast<uint32_t>(*nonces);
  }
  signing.RejectUnknown();
}

// A system that takes signed requests (it has authorized keys) signs its
// replies, which the stations that share known_systems check with the key
// it gives this system's name: another key there refuses them all.
void SettingsReader::CheckOwnKeyIsKnown(TableReader& signing) {
  const SigningSettings& g = out_.settings.signing;
  if (!g.key || g.knownSystems.empty() || g.authorizedKeysFile.empty()) return;
  const std::string& configured = out_.settings.systemName;
  const std::string name = configured.empty() ? host::HostName() : configured;
  bool listed = false;
  for (const signing::SystemKey& system : g.knownSystems) {
    if (std::find(system.names.begin(), system.names.end(), name) == system.names.end()) continue;
    if (system.key == g.key->Public()) return;
    listed = true;
  }
  if (listed) {
    signing.Add("key_file", g.keyFile + ": not the key " + g.knownSystemsFile + " gives " + name +
                                ": the systems that share that list would refuse every reply "
                                "this one signs");
  }
}

// "~/" at the start of the name is the user's home directory, so that one
// system file can name each operator's own key.
void SettingsReader::LoadKeyFile(TableReader& reader, std::string_view key) {
  std::optional<std::string> path = reader.String(key);
  if (!path) return;
  if (path->starts_with("~/")) {
    const std::string home = host::HomeDirectory();
    if (home.empty()) {
      reader.Add(key, "~/ names no directory: the home directory is not known");
      return;
    }
    *path = host::JoinPath(home, path->substr(2));
  } else if (!path->empty() && !host::IsAbsolutePath(*path) && !base_.empty()) {
    *path = host::JoinPath(base_, *path);
  }
  if (path->empty()) {
    reader.Add(key, "must name a file");
    return;
  }
  signing::LoadedKey loaded = signing::LoadPrivateKey(*path);
  if (!loaded.key) {
    reader.Add(key, loaded.error);
    return;
  }
  out_.settings.signing.keyFile = *path;
  out_.settings.signing.key = std::move(loaded.key);
}

template <typename Parsed>
void SettingsReader::LoadKeyList(TableReader& reader, std::string_view key, std::string& path,
                                 Parsed (*parse)(std::string_view, const std::string&),
                                 Parsed& into) {
  std::string file;
  ReadableFile(reader, key, file);
  if (file.empty()) return;
  std::string text;
  // Whoever may change a list of trusted keys may add a key of their own.
  if (const std::optional<configfile::Problem> problem =
          configfile::ReadWhole(file, text, configfile::Writers::OwnerOnly)) {
    reader.Add(key, file + ": " + problem->text);
    return;
  }
  into = parse(text, file);
  for (const std::string& error : into.errors) reader.Add(key, error);
  path = file;
}

// The settings of a parsed file, or the one problem that stopped its reading.
LoadedSettings ReadParsed(configfile::Parsed parsed, const std::string& displayName,
                          const std::string& table, const std::string& baseDirectory) {
  LoadedSettings out;
  if (parsed.problem) {
    out.errors.push_back(configfile::Format(displayName, *parsed.problem));
    return out;
  }
  SettingsReader reader(displayName, baseDirectory, out);
  const toml::table& root = *parsed.root;
  const toml::node* node = table.empty() ? &root : root.get(table);
  if (node == nullptr) return out;  // no such table: defaults
  if (const toml::table* inner = node->as_table()) {
    reader.ReadTop(*inner, table);
  } else {
    reader.problems().Add(LineOf(*node), table,
                          configfile::TypeProblem(toml::node_type::table, node->type()));
  }
  reader.Finish();
  return out;
}

}  // namespace

LoadedSettings LoadSettingsText(const std::string& text, const std::string& displayName,
                                const std::string& table, const std::string& baseDirectory) {
  return ReadParsed(configfile::ParseText(text, displayName), displayName, table, baseDirectory);
}

LoadedSettings LoadSettingsFile(const std::string& path, const std::string& table) {
  return ReadParsed(configfile::ParseFile(path), path, table, host::DirectoryOf(path));
}

SettingsSource SourceFromEnvironment() {
  SettingsSource source;
  if (const char* path = std::getenv("WTLIPC_CONFIG"); path != nullptr && *path != '\0') {
    source.path = path;
  } else if (const std::string system = host::SystemConfigPath(); host::FileExists(system)) {
    source.path = system;
  }
  if (const char* table = std::getenv("WTLIPC_CONFIG_TABLE")) source.table = table;
  const char* retry = std::getenv("WTLIPC_RETRY_CONNECT");
  source.forceRetry = retry != nullptr && std::string_view(retry) == "1";
  return source;
}

LoadedSettings LoadSettings(const SettingsSource& source) {
  LoadedSettings loaded =
      source.path.empty() ? LoadedSettings{} : LoadSettingsFile(source.path, source.table);
  if (source.forceRetry) loaded.settings.retryConnect = true;
  return loaded;
}

}  // namespace wtlipc_nats
