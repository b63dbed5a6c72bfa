// The library's configuration: a TOML file, or defaults that work on one
// machine. Reading never connects anywhere; every problem becomes one line
// "FILE:LINE: KEY: problem" that never shows a value (values may be
// secrets).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message_signing.h"
#include "signing/signing.h"

namespace wtlipc_nats {

struct AuthSettings {
  std::string credentials;   // NATS credentials file (JWT and seed)
  std::string nkey;          // NKey public key, with nkeySeed
  std::string nkeySeed;      // file holding the NKey seed
  std::string user;          // with passwordFile
  std::string passwordFile;  // file whose first line is the password
  // A password may go to a server on a port of this system that any local
  // user could listen on while the server is down.
  bool allowUnprivilegedLocalServer = false;
};

struct TlsSettings {
  std::string ca;  // set: the server's certificate is verified against it
  std::string cert;
  std::string key;
  bool Enabled() const { return !ca.empty() || !cert.empty(); }
};

// Signed requests and replies: the files are read with the settings, so that
// a check of the settings finds their problems too.
struct SigningSettings {
  std::string keyFile;  // this process signs its requests and replies with it
  std::shared_ptr<const signing::PrivateKey> key;
  // Requests signed by these keys are named after them.
  std::string authorizedKeysFile;
  std::vector<signing::NamedKey> authorizedKeys;
  // Set: a reply counts only when signed by the addressed system's key.
  std::string knownSystemsFile;
  std::vector<signing::SystemKey> knownSystems;
  // How long a signed request stays valid, at most (its time-out may
  // shorten it).
  uint32_t maxAgeMs = 60000;
  // The nonces of one key's valid requests held at once.
  uint32_t noncesPerKey = kNoncesPerKey;
};

struct Settings {
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  uint32_t connectTimeoutMs = 1000;
  // How often the client checks a quiet connection: a link that died
  // without a word is noticed after two unanswered pings, and the client
  // moves to another server instead of waiting for TCP to give up.
  uint32_t pingIntervalMs = 5000;
  bool retryConnect = false;
  std::string subjectPrefix = "talven";
  // Where this process's replies come: <inboxPrefix>.<random id>.<n>. Empty:
  // <subjectPrefix>.inbox. A prefix of its own per user lets the server keep
  // each user's replies from every other user.
  std::string inboxPrefix;
  std::string systemName;              // empty: the host name
  std::vector<std::string> addresses;  // "TYPE::ADDRESS"
  bool defaultAddresses = true;        // host name, FQDN and IP addresses
  // The queue group of this system's nodes, which the processes that serve
  // one name share so that each request reaches one of them: a word only
  // this system's configuration holds. Empty: a random one per process, so
  // that no one else on the server can join a node's group and take its
  // requests away.
  std::string nodeGroup;
  AuthSettings auth;
  TlsSettings tls;
  std::map<std::string, uint32_t> timeouts;  // destination name -> ms
  // How far the systems' clocks may differ: a received request counts as
  // given up this long before the deadline its sender wrote.
  uint32_t clockSkewMs = 1000;
  SigningSettings signing;
};

struct LoadedSettings {
  Settings settings;
  std::vector<std::string> errors;  // one line each, without line end
  bool Ok() const { return errors.empty(); }
};

// Reads the file; `table` empty: the keys are at the top level, else in that
// table of the file (a missing table means defaults). Relative file names in
// the file are taken from the file's directory.
LoadedSettings LoadSettingsFile(const std::string& path, const std::string& table);

// The same for a text already read; `displayName` names it in errors and
// `baseDirectory` resolves relative file names.
LoadedSettings LoadSettingsText(const std::string& text, const std::string& displayName,
                                const std::string& table, const std::string& baseDirectory);

// Where the configuration comes from: $WTLIPC_CONFIG, else the system file
// when it exists (/etc/talven/wtlipc.toml, on Windows
// %ProgramData%\talven\wtlipc.toml), else nothing (defaults). $WTLIPC_CONFIG_TABLE names the
// table; $WTLIPC_RETRY_CONNECT=1 turns retry_connect on.
struct SettingsSource {
  std::string path;  // empty: defaults
  std::string table;
  bool forceRetry = false;
};
SettingsSource SourceFromEnvironment();
LoadedSettings LoadSettings(const SettingsSource& source);

}  // namespace wtlipc_nats
