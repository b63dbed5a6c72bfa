// The text of the key files: a private key file, an authorized keys file and
// a known systems file. Reading and writing files is in key_file_io.h.
#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "configfile/wipe.h"
#include "key_file_io.h"
#include "messaging/network_address.h"
#include "signing/signing.h"

namespace signing {
namespace {

constexpr std::string_view kPrivateKeyType = "ed25519-private";
constexpr std::string_view kPublicKeyType = "ed25519";

// The fields of a line separated by blanks and tabs. Holds at most
// kMaxFields; `count` then says there were more.
constexpr size_t kMaxFields = 4;
struct Fields {
  std::array<std::string_view, kMaxFields> field;
  size_t count = 0;
};

Fields SplitFields(std::string_view line) {
  Fields fields;
  size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    if (fields.count == kMaxFields) {
      ++fields.count;
      break;
    }
    fields.field[fields.count++] = line.substr(at, end - at);
    at = end;
  }
  return fields;
}

// Calls visit(lineNumber, fields) for each line of `text` that is neither
// blank nor a comment. A carriage return before the line feed is dropped, so
// that files written on Windows read the same.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  size_t lineNumber = 0;
  size_t at = 0;
  while (at < text.size()) {
    ++lineNumber;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    visit(lineNumber, SplitFields(line));
  }
}

std::string AtLine(const std::string& path, size_t lineNumber, std::string_view what) {
  return path + ":" + std::to_string(lineNumber) + ": " + std::string(what);
}

// A system name, or an address TYPE::ADDRESS with both parts there.
bool IsValidSystemName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ',') return false;
  }
  return name.find(messaging::kAddressSeparator) == std::string_view::npos ||
         messaging::SplitAddressKey(name).has_value();
}

// What is wrong with a line that was meant to hold a public key, in the
// words of the file's format.
constexpr std::string_view kNotAPublicKey = "the key is not 64 hexadecimal digits";
constexpr std::string_view kPrivateKeyHere =
    "a private key line; this file takes public keys only (talven-keygen -y prints them)";

}  // namespace

LoadedKey LoadPrivateKey(const std::string& path) {
  LoadedKey loaded;
  std::array<char, detail::kMaxPrivateKeyFileSize + 1> buffer{};
  size_t length = 0;
  loaded.error = detail::ReadPrivateKeyFile(path, buffer.data(), buffer.size(), length);
  if (loaded.error.empty() && length > detail::kMaxPrivateKeyFileSize) {
    loaded.error = path + ": larger than " + std::to_string(detail::kMaxPrivateKeyFileSize) +
                   " bytes; not a key file";
  }
  if (!loaded.error.empty()) {
    configfile::Wipe(buffer.data(), buffer.size());
    return loaded;
  }

  std::array<uint8_t, kSeedSize> seed{};
  size_t keyLine = 0;
  ForEachLine(std::string_view(buffer.data(), length), [&](size_t lineNumber, const Fields& f) {
    if (!loaded.error.empty()) return;
    if (f.count != 2 || f.field[0] != kPrivateKeyType ||
        !FromHex(f.field[1], seed.data(), seed.size())) {
      // The line may hold the secret: say where, not what.
      loaded.error = AtLine(path, lineNumber,
                            "not a key line (expected 'ed25519-private' and 64 hexadecimal "
                            "digits)");
    } else if (keyLine != 0) {
      loaded.error = AtLine(path, lineNumber,
                            "a second key (the first is on line " + std::to_string(keyLine) +
                                "); a key file holds one");
    } else {
      keyLine = lineNumber;
    }
  });
  configfile::Wipe(buffer.data(), buffer.size());
  if (loaded.error.empty() && keyLine == 0) {
    loaded.error = path + ": no 'ed25519-private' line; not a key file";
  }
  if (loaded.error.empty()) {
    loaded.key = PrivateKey::FromSeed(seed);
    if (!loaded.key) loaded.error = path + ": the cryptographic library could not be set up";
  }
  configfile::Wipe(seed.data(), seed.size());
  return loaded;
}

std::string PrivateKeyFileText(const PrivateKey& key) {
  static constexpr std::string_view kComment = "# talven signing key: keep it private\n";
  static constexpr char kDigits[] = "0123456789abcdef";
  // Reserved at once so that no partial copy of the seed is left behind in a
  // freed buffer; the caller wipes the text.
  std::string text;
  text.reserve(kComment.size() + kPrivateKeyType.size() + 2 + 2 * kSeedSize);
  text += kComment;
  text += kPrivateKeyType;
  text += ' ';
  for (const uint8_t byte : key.Seed()) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  text += '\n';
  return text;
}

std::string WritePrivateKeyFile(const std::string& path, const PrivateKey& key) {
  std::string text = PrivateKeyFileText(key);
  std::string error = detail::WriteNewPrivateFile(path, text);
  configfile::Wipe(text.data(), text.size());
  return error;
}

std::string PublicKeyLine(const PublicKey& key, std::string_view name) {
  return std::string(kPublicKeyType) + " " + Hex(key) + " " + std::string(name);
}

KeyList ParseAuthorizedKeys(std::string_view text, const std::string& path) {
  KeyList list;
  // Where each key was first listed: its entry in list.keys and its line.
  std::map<PublicKey, std::pair<size_t, size_t>> seen;
  ForEachLine(text, [&](size_t lineNumber, const Fields& f) {
    if (f.count >= 1 && f.field[0] == kPrivateKeyType) {
      list.errors.push_back(AtLine(path, lineNumber, kPrivateKeyHere));
      return;
    }
    if (f.count != 3 || f.field[0] != kPublicKeyType) {
      list.errors.push_back(AtLine(path, lineNumber, "expected 'ed25519 KEY NAME'"));
      return;
    }
    NamedKey named;
    if (!FromHex(f.field[1], named.key.data(), named.key.size())) {
      list.errors.push_back(AtLine(path, lineNumber, kNotAPublicKey));
      return;
    }
    if (!IsValidKeyName(f.field[2])) {
      list.errors.push_back(
          AtLine(path, lineNumber, "bad name: 1 to 64 of the letters, digits and . _ @ -"));
      return;
    }
    named.name = f.field[2];
    const auto [place, added] = seen.try_emplace(named.key, list.keys.size(), lineNumber);
    if (!added) {
      const NamedKey& first = list.keys[place->second.first];
      // The same line twice does no harm; one key under two names would let
      // one holder act as either.
      if (first.name != named.name) {
        list.errors.push_back(AtLine(path, lineNumber,
                                     "this key is already listed for " + first.name + " (line " +
                                         std::to_string(place->second.second) +
                                         "); a key has one name"));
      }
      return;
    }
    list.keys.push_back(std::move(named));
  });
  return list;
}

SystemKeyList ParseKnownSystems(std::string_view text, const std::string& path) {
  SystemKeyList list;
  ForEachLine(text, [&](size_t lineNumber, const Fields& f) {
    if (f.count >= 1 && f.field[0] == kPrivateKeyType) {
      list.errors.push_back(AtLine(path, lineNumber, kPrivateKeyHere));
      return;
    }
    if (f.count != 3 || f.field[1] != kPublicKeyType) {
      list.errors.push_back(AtLine(path, lineNumber, "expected 'NAME[,NAME...] ed25519 KEY'"));
      return;
    }
    SystemKey system;
    if (!FromHex(f.field[2], system.key.data(), system.key.size())) {
      list.errors.push_back(AtLine(path, lineNumber, kNotAPublicKey));
      return;
    }
    const std::string_view names = f.field[0];
    size_t at = 0;
    while (at <= names.size()) {
      size_t end = names.find(',', at);
      if (end == std::string_view::npos) end = names.size();
      const std::string_view name = names.substr(at, end - at);
      if (!IsValidSystemName(name)) {
        list.errors.push_back(
            AtLine(path, lineNumber,
                   "bad system name: each of the names separated by commas is a system name or "
                   "TYPE::ADDRESS, neither empty"));
        return;
      }
      system.names.emplace_back(name);
      at = end + 1;
    }
    list.systems.push_back(std::move(system));
  });
  return list;
}

}  // namespace signing
