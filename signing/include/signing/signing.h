// Ed25519 keys and signatures, and the files that hold them. The
// cryptography comes from a well-kept library chosen by the build (libsodium
// on Linux, libgcrypt for Windows); both speak standard Ed25519, so a key
// made on one platform signs and verifies on the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/key_name.h"

namespace signing {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kDigestSize = 32;

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;
using Digest = std::array<uint8_t, kDigestSize>;

// Whether the cryptographic library could be set up; every other call
// sets it up when needed. Thread-safe.
bool Initialize();

// Fills `size` bytes from the system's random source; false if it failed.
bool RandomBytes(uint8_t* out, size_t size);

// A private key. Its secret is wiped when it goes; it is never copied.
class PrivateKey {
 public:
  // A new key from the system's random source; null when that failed.
  static std::unique_ptr<PrivateKey> Generate();
  // The key of a 32-byte seed (RFC 8032's private key); null when the
  // cryptographic library is not there.
  static std::unique_ptr<PrivateKey> FromSeed(const std::array<uint8_t, kSeedSize>& seed);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  const PublicKey& Public() const { return public_; }
  const std::array<uint8_t, kSeedSize>& Seed() const { return seed_; }
  Signature Sign(std::string_view message) const;

 private:
  PrivateKey() = default;
  std::array<uint8_t, kSeedSize> seed_{};
  PublicKey public_{};
  // Whatever form the cryptographic library keeps the key in.
  std::array<uint8_t, 64> expanded_{};
};

bool Verify(const PublicKey& key, std::string_view message, const Signature& signature);

// The SHA-256 digest of `data`; all zeros when the library could not be set up.
Digest Sha256(std::string_view data);

// Lower-case hexadecimal, and back; nothing unless `text` is exactly
// 2 * N hexadecimal digits (either case).
std::string Hex(const uint8_t* bytes, size_t size);
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  return Hex(bytes.data(), N);
}
bool FromHex(std::string_view text, uint8_t* out, size_t size);
template <size_t N>
std::optional<std::array<uint8_t, N>> FromHex(std::string_view text) {
  std::array<uint8_t, N> bytes{};
  if (!FromHex(text, bytes.data(), N)) return std::nullopt;
  return bytes;
}

// The files. Every problem is one line "PATH[:LINE]: what", without any
// secret in it.
struct Problem {
  std::string text;
};

// A private key file: comment lines ('#') and blank lines, and one line
//   ed25519-private <64 hex digits of the seed>
// On POSIX systems the file must belong to the user reading it (or root)
// and be readable by its owner only, and no directory on the way to it (nor
// to a link followed) may be changed by others, as ssh asks of its keys.
struct LoadedKey {
  std::unique_ptr<PrivateKey> key;  // null on error
  std::string error;
};
LoadedKey LoadPrivateKey(const std::string& path);
// The text of a private key file for `key`.
std::string PrivateKeyFileText(const PrivateKey& key);
// Writes a new private key file readable by its owner only; refuses to
// replace an existing file. Empty on success, else the problem.
std::string WritePrivateKeyFile(const std::string& path, const PrivateKey& key);

// "ed25519 <64 hex digits> NAME": one line of an authorized keys file.
std::string PublicKeyLine(const PublicKey& key, std::string_view name);

// An authorized keys file: comment lines ('#'), blank lines, and lines
//   ed25519 <64 hex digits> NAME
// NAME is 1 to 64 of [A-Za-z0-9._@-]. One name may have several keys (a key
// being rotated); one key has one name.
struct NamedKey {
  PublicKey key;
  std::string name;
};
struct KeyList {
  std::vector<NamedKey> keys;
  std::vector<std::string> errors;  // "PATH:LINE: what"
};
KeyList ParseAuthorizedKeys(std::string_view text, const std::string& path);

// A known systems file: comment lines, blank lines, and lines
//   NAME[,NAME...] ed25519 <64 hex digits>
// where each NAME is a system name or an address "TYPE::ADDRESS"; a system
// may be listed with two keys while its key is rotated.
struct SystemKey {
  std::vector<std::string> names;
  PublicKey key;
};
struct SystemKeyList {
  std::vector<SystemKey> systems;
  std::vector<std::string> errors;
};
SystemKeyList ParseKnownSystems(std::string_view text, const std::string& path);

}  // namespace signing
