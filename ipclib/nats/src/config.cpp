#include "config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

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

std::string Joined(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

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

// Reads one table of the file, collecting one error line per problem.
class SettingsReader {
 public:
  SettingsReader(std::string displayName, std::string baseDirectory, LoadedSettings& out)
      : file_(std::move(displayName)), base_(std::move(baseDirectory)), out_(out) {}

  void Error(int64_t line, const std::string& key, const std::string& problem) {
    errors_.emplace_back(line, file_ + ":" + std::to_string(line) + ": " + key + ": " + problem);
  }

  // The errors in the order of their lines in the file.
  void Finish() {
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, text] : errors_) out_.errors.push_back(std::move(text));
  }

  void ReadTop(const toml::table& table, const std::string& path);

 private:
  using Handler = std::function<void(const toml::node&, const std::string&)>;
  using Handlers = std::map<std::string, Handler, std::less<>>;

  void ReadTable(const toml::table& table, const std::string& path, const Handlers& handlers);
  const toml::table* Table(const toml::node& node, const std::string& key);
  void ReadSystem(const toml::node& node, const std::string& key);
  void ReadAuth(const toml::node& node, const std::string& key);
  void ReadTls(const toml::node& node, const std::string& key);
  void ReadTimeouts(const toml::node& node, const std::string& key);
  void ReadSigning(const toml::node& node, const std::string& key);
  void LoadKeyFile(const toml::node& node, const std::string& key);
  // A file's lines through `parse`, its problems as errors of `key`.
  template <typename Parsed>
  void LoadKeyList(const toml::node& node, const std::string& key, std::string& path,
                   Parsed (*parse)(std::string_view, const std::string&), Parsed& into);
  void CheckAuth(int64_t line, const std::string& key);
  void CheckPasswordDestinations();

  static int64_t Line(const toml::node& node) { return node.source().begin.line; }
  bool String(const toml::node& node, const std::string& key, std::string& into);
  bool Bool(const toml::node& node, const std::string& key, bool& into);
  bool Integer(const toml::node& node, const std::string& key, int64_t low, int64_t high,
               int64_t& into);
  bool StringList(const toml::node& node, const std::string& key, std::vector<std::string>& into);
  void ReadableFile(const toml::node& node, const std::string& key, std::string& into);
  void SecretFile(const toml::node& node, const std::string& key, std::string& into);
  void Servers(const toml::node& node, const std::string& key);
  void Addresses(const toml::node& node, const std::string& key);
  void Prefix(const toml::node& node, const std::string& key, std::string& out);

  std::string file_;
  std::string base_;
  LoadedSettings& out_;
  std::vector<std::pair<int64_t, std::string>> errors_;
  // Where the keys a password's destination is checked by were written.
  std::pair<int64_t, std::string> serversAt_{0, "servers"};
  std::pair<int64_t, std::string> authAt_{0, "auth"};
};

void SettingsReader::ReadTable(const toml::table& table, const std::string& path,
                               const Handlers& handlers) {
  for (auto&& [name, node] : table) {
    const std::string key = Joined(path, name.str());
    const auto handler = handlers.find(name.str());
    if (handler == handlers.end()) {
      Error(name.source().begin.line, key, "unknown key");
      continue;
    }
    handler->second(node, key);
  }
}

const toml::table* SettingsReader::Table(const toml::node& node, const std::string& key) {
  const toml::table* table = node.as_table();
  if (table == nullptr)
    Error(Line(node), key, configfile::TypeProblem(toml::node_type::table, node.type()));
  return table;
}

bool SettingsReader::String(const toml::node& node, const std::string& key, std::string& into) {
  const auto* value = node.as_string();
  if (value == nullptr) {
    Error(Line(node), key, configfile::TypeProblem(toml::node_type::string, node.type()));
    return false;
  }
  into = value->get();
  return true;
}

bool SettingsReader::Bool(const toml::node& node, const std::string& key, bool& into) {
  const auto* value = node.as_boolean();
  if (value == nullptr) {
    Error(Line(node), key, configfile::TypeProblem(toml::node_type::boolean, node.type()));
    return false;
  }
  into = value->get();
  return true;
}

bool SettingsReader::Integer(const toml::node& node, const std::string& key, int64_t low,
                             int64_t high, int64_t& into) {
  const auto* value = node.as_integer();
  if (value == nullptr || value->get() < low || value->get() > high) {
    Error(Line(node), key, configfile::RangeProblem(low, high));
    return false;
  }
  into = value->get();
  return true;
}

bool SettingsReader::StringList(const toml::node& node, const std::string& key,
                                std::vector<std::string>& into) {
  const toml::array* array = node.as_array();
  if (array == nullptr) {
    Error(Line(node), key, "must be a list of strings");
    return false;
  }
  std::vector<std::string> values;
  for (const toml::node& element : *array) {
    const auto* value = element.as_string();
    if (value == nullptr) {
      Error(Line(element), key, "must be a list of strings");
      return false;
    }
    values.push_back(value->get());
  }
  into = std::move(values);
  return true;
}

void SettingsReader::ReadableFile(const toml::node& node, const std::string& key,
                                  std::string& into) {
  std::string path;
  if (!String(node, key, path)) return;
  if (path.empty()) {
    Error(Line(node), key, "must name a file");
    return;
  }
  if (!host::IsAbsolutePath(path) && !base_.empty()) path = host::JoinPath(base_, path);
  if (!host::IsReadableFile(path)) {
    Error(Line(node), key, "the file cannot be read");
    return;
  }
  into = path;
}

// Read once here, so that a file the connection could not read is named
// with the other problems of the configuration.
void SettingsReader::SecretFile(const toml::node& node, const std::string& key, std::string& into) {
  std::string path;
  ReadableFile(node, key, path);
  if (path.empty()) return;
  std::string secret;
  const std::optional<configfile::Problem> problem = configfile::ReadSecretLine(path, secret);
  configfile::Wipe(secret);
  // Kept even when refused, so that user and password_file still count as given.
  if (problem) Error(Line(node), key, path + ": " + problem->text);
  into = path;
}

void SettingsReader::Servers(const toml::node& node, const std::string& key) {
  serversAt_ = {Line(node), key};
  std::vector<std::string> servers;
  if (!StringList(node, key, servers)) return;
  bool valid = !servers.empty();
  for (const std::string& url : servers) valid = valid && IsServerUrl(url);
  if (!valid) {
    Error(Line(node), key, "must be a non-empty list of nats:// or tls:// URLs");
    return;
  }
  // Never connected to in the clear instead.
  const auto secure = [](const std::string& url) { return url.starts_with(kTlsScheme); };
  if (!host::TlsAvailable() && std::any_of(servers.begin(), servers.end(), secure)) {
    Error(Line(node), key, kNoTls);
    return;
  }
  out_.settings.servers = std::move(servers);
}

void SettingsReader::Addresses(const toml::node& node, const std::string& key) {
  std::vector<std::string> addresses;
  if (!StringList(node, key, addresses)) return;
  for (const std::string& address : addresses) {
    if (!ParseAddress(address)) {
      Error(Line(node), key, "each address must be TYPE::ADDRESS, both parts non-empty");
      return;
    }
  }
  out_.settings.addresses = std::move(addresses);
}

void SettingsReader::Prefix(const toml::node& node, const std::string& key, std::string& out) {
  std::string prefix;
  if (!String(node, key, prefix)) return;
  if (!IsSubjectPrefix(prefix)) {
    Error(Line(node), key, "must be dot-separated words of letters, digits, '-' and '_'");
    return;
  }
  out = prefix;
}

void SettingsReader::ReadTop(const toml::table& table, const std::string& path) {
  Settings& s = out_.settings;
  ReadTable(table, path,
            {{"servers", [this](auto& n, auto& k) { Servers(n, k); }},
             {"connect_timeout_ms",
              [this, &s](auto& n, auto& k) {
                int64_t value = 0;
                if (Integer(n, k, 1, kMaxConnectTimeoutMs, value)) {
                  s.connectTimeoutMs = static_cast<uint32_t>(value);
                }
              }},
             {"ping_interval_ms",
              [this, &s](auto& n, auto& k) {
                int64_t value = 0;
                if (Integer(n, k, kMinPingIntervalMs, kMaxPingIntervalMs, value)) {
                  s.pingIntervalMs = static_cast<uint32_t>(value);
                }
              }},
             {"retry_connect", [this, &s](auto& n, auto& k) { Bool(n, k, s.retryConnect); }},
             {"clock_skew_ms",
              [this, &s](auto& n, auto& k) {
                int64_t value = 0;
                if (Integer(n, k, 0, kMaxClockSkewMs, value)) {
                  s.clockSkewMs = static_cast<uint32_t>(value);
                }
              }},
             {"subject_prefix", [this, &s](auto& n, auto& k) { Prefix(n, k, s.subjectPrefix); }},
             {"inbox_prefix", [this, &s](auto& n, auto& k) { Prefix(n, k, s.inboxPrefix); }},
             {"system", [this](auto& n, auto& k) { ReadSystem(n, k); }},
             {"auth", [this](auto& n, auto& k) { ReadAuth(n, k); }},
             {"tls",
              [this](auto& n, auto& k) {
                if (host::TlsAvailable()) return ReadTls(n, k);
                Error(Line(n), k, kNoTls);
              }},
             {"timeouts", [this](auto& n, auto& k) { ReadTimeouts(n, k); }},
             {"signing", [this](auto& n, auto& k) { ReadSigning(n, k); }}});
  CheckPasswordDestinations();
}

void SettingsReader::ReadSystem(const toml::node& node, const std::string& key) {
  const toml::table* table = Table(node, key);
  if (table == nullptr) return;
  Settings& s = out_.settings;
  ReadTable(
      *table, key,
      {{"name",
        [this, &s](auto& n, auto& k) {
          std::string name;
          if (!String(n, k, name)) return;
          if (name.empty()) {
            Error(Line(n), k, "must not be empty");
            return;
          }
          s.systemName = name;
        }},
       {"addresses", [this](auto& n, auto& k) { Addresses(n, k); }},
       {"default_addresses", [this, &s](auto& n, auto& k) { Bool(n, k, s.defaultAddresses); }},
       {"node_group", [this, &s](auto& n, auto& k) {
          std::string group;
          if (!String(n, k, group)) return;
          if (!IsNodeGroup(group)) {
            Error(Line(n), k, "must be 16 to 64 letters, digits, '-' and '_'");
            return;
          }
          s.nodeGroup = group;
        }}});
}

void SettingsReader::ReadAuth(const toml::node& node, const std::string& key) {
  const toml::table* table = Table(node, key);
  if (table == nullptr) return;
  AuthSettings& a = out_.settings.auth;
  authAt_ = {Line(node), key};
  ReadTable(*table, key,
            {{"credentials", [this, &a](auto& n, auto& k) { ReadableFile(n, k, a.credentials); }},
             {"nkey", [this, &a](auto& n, auto& k) { String(n, k, a.nkey); }},
             {"nkey_seed", [this, &a](auto& n, auto& k) { ReadableFile(n, k, a.nkeySeed); }},
             {"user", [this, &a](auto& n, auto& k) { String(n, k, a.user); }},
             {"password_file", [this, &a](auto& n, auto& k) { SecretFile(n, k, a.passwordFile); }},
             {"allow_unprivileged_local_server",
              [this, &a](auto& n, auto& k) { Bool(n, k, a.allowUnprivilegedLocalServer); }},
             {"password", [this](auto& n, auto& k) {
                Error(Line(n), k, "a password is never written here: use password_file");
              }}});
  CheckAuth(Line(node), key);
}

// One way of authenticating, each with what it needs.
void SettingsReader::CheckAuth(int64_t line, const std::string& key) {
  const AuthSettings& a = out_.settings.auth;
  const int ways = (a.credentials.empty() ? 0 : 1) +
                   (a.nkey.empty() && a.nkeySeed.empty() ? 0 : 1) +
                   (a.user.empty() && a.passwordFile.empty() ? 0 : 1);
  if (ways > 1) {
    Error(line, key, "give one of credentials, nkey with nkey_seed, or user with password_file");
  } else if (a.nkey.empty() != a.nkeySeed.empty()) {
    Error(line, key, "nkey and nkey_seed go together");
  } else if (a.user.empty() != a.passwordFile.empty()) {
    Error(line, key, "user and password_file go together");
  } else if (!a.user.empty() && !host::TlsAvailable()) {
    // Without TLS the password would cross the network as it is; an NKey
    // or credentials file only ever sends a signature.
    Error(line, key,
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
    Error(line, key,
          "a password would go to " + where +
              ", a port of this system that any local user may listen on while its server is "
              "down: give the server a port below " +
              std::to_string(host::UnprivilegedPortStart()) +
              ", use TLS, or set allow_unprivileged_local_server = true in the auth table");
    return;
  }
}

void SettingsReader::ReadTls(const toml::node& node, const std::string& key) {
  const toml::table* table = Table(node, key);
  if (table == nullptr) return;
  TlsSettings& t = out_.settings.tls;
  ReadTable(*table, key,
            {{"ca", [this, &t](auto& n, auto& k) { ReadableFile(n, k, t.ca); }},
             {"cert", [this, &t](auto& n, auto& k) { ReadableFile(n, k, t.cert); }},
             {"key", [this, &t](auto& n, auto& k) { ReadableFile(n, k, t.key); }}});
  if (t.cert.empty() != t.key.empty()) Error(Line(node), key, "cert and key go together");
}

void SettingsReader::ReadTimeouts(const toml::node& node, const std::string& key) {
  const toml::table* table = Table(node, key);
  if (table == nullptr) return;
  for (auto&& [name, value] : *table) {
    int64_t ms = 0;
    if (Integer(value, Joined(key, name.str()), 1, kMaxTimeoutMs, ms)) {
      out_.settings.timeouts[DestinationKey(name.str())] = static_cast<uint32_t>(ms);
    }
  }
}

void SettingsReader::ReadSigning(const toml::node& node, const std::string& key) {
  const toml::table* table = Table(node, key);
  if (table == nullptr) return;
  SigningSettings& g = out_.settings.signing;
  ReadTable(*table, key,
            {{"key_file", [this](auto& n, auto& k) { LoadKeyFile(n, k); }},
             {"authorized_keys",
              [this, &g](auto& n, auto& k) {
                signing::KeyList list;
                LoadKeyList(n, k, g.authorizedKeysFile, &signing::ParseAuthorizedKeys, list);
                g.authorizedKeys = std::move(list.keys);
              }},
             {"known_systems",
              [this, &g](auto& n, auto& k) {
                signing::SystemKeyList list;
                LoadKeyList(n, k, g.knownSystemsFile, &signing::ParseKnownSystems, list);
                g.knownSystems = std::move(list.systems);
              }},
             {"max_age_ms",
              [this, &g](auto& n, auto& k) {
                int64_t value = 0;
                if (Integer(n, k, 1000, 3600 * 1000, value)) {
                  g.maxAgeMs = static_cast<uint32_t>(value);
                }
              }},
             {"nonces_per_key", [this, &g](auto& n, auto& k) {
                int64_t value = 0;
                // 24 bytes each: a million is 24 MB for one key.
                if (Integer(n, k, 1, 1 << 20, value)) g.noncesPerKey = static_cast<uint32_t>(value);
              }}});
}

// "~/" at the start of the name is the user's home directory, so that one
// system file can name each operator's own key.
void SettingsReader::LoadKeyFile(const toml::node& node, const std::string& key) {
  std::string path;
  if (!String(node, key, path)) return;
  if (path.starts_with("~/")) {
    const std::string home = host::HomeDirectory();
    if (home.empty()) {
      Error(Line(node), key, "~/ names no directory: the home directory is not known");
      return;
    }
    path = host::JoinPath(home, path.substr(2));
  } else if (!path.empty() && !host::IsAbsolutePath(path) && !base_.empty()) {
    path = host::JoinPath(base_, path);
  }
  if (path.empty()) {
    Error(Line(node), key, "must name a file");
    return;
  }
  signing::LoadedKey loaded = signing::LoadPrivateKey(path);
  if (!loaded.key) {
    Error(Line(node), key, loaded.error);
    return;
  }
  out_.settings.signing.keyFile = path;
  out_.settings.signing.key = std::move(loaded.key);
}

template <typename Parsed>
void SettingsReader::LoadKeyList(const toml::node& node, const std::string& key, std::string& path,
                                 Parsed (*parse)(std::string_view, const std::string&),
                                 Parsed& into) {
  std::string file;
  ReadableFile(node, key, file);
  if (file.empty()) return;
  std::string text;
  // Whoever may change a list of trusted keys may add a key of their own.
  if (const std::optional<configfile::Problem> problem =
          configfile::ReadWhole(file, text, configfile::Writers::OwnerOnly)) {
    Error(Line(node), key, file + ": " + problem->text);
    return;
  }
  into = parse(text, file);
  for (const std::string& error : into.errors) Error(Line(node), key, error);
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
    reader.Error(node->source().begin.line, table,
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
