// Ed25519 and SHA-256 through libsodium.
#include <sodium.h>

#include "configfile/wipe.h"
#include "signing/signing.h"

namespace signing {

// The calls below pass libsodium bare pointers without lengths, so a size that differed from the
// library's would overrun an array; these checks stop the build instead.
static_assert(crypto_sign_SEEDBYTES == kSeedSize);
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_BYTES == kSignatureSize);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_hash_sha256_BYTES == kDigestSize);

bool Initialize() {
  // Safe to call from several threads, and again.
  return sodium_init() >= 0;
}

bool RandomBytes(uint8_t* out, size_t size) {
  if (!Initialize()) return false;
  randombytes_buf(out, size);
  return true;
}

std::unique_ptr<PrivateKey> PrivateKey::Generate() {
  std::array<uint8_t, kSeedSize> seed{};
  if (!RandomBytes(seed.data(), seed.size())) return nullptr;
  std::unique_ptr<PrivateKey> key = FromSeed(seed);
  // The key holds its own copy of the seed, so this one is wiped whether or not FromSeed
  // succeeded.
  configfile::Wipe(seed.data(), seed.size());
  return key;
}

std::unique_ptr<PrivateKey> PrivateKey::FromSeed(const std::array<uint8_t, kSeedSize>& seed) {
  if (!Initialize()) return nullptr;
  std::unique_ptr<PrivateKey> key(new PrivateKey);
  key->seed_ = seed;
  // Fills in the public key and libsodium's 64-byte secret key, which is the seed followed by the
  // public key. If it fails, the destructor wipes what was already copied.
  if (crypto_sign_seed_keypair(key->public_.data(), key->expanded_.data(), seed.data()) != 0) {
    return nullptr;
  }
  return key;
}

PrivateKey::~PrivateKey() {
  // The public key is no secret and is left as it is.
  configfile::Wipe(seed_.data(), seed_.size());
  configfile::Wipe(expanded_.data(), expanded_.size());
}

Signature PrivateKey::Sign(std::string_view message) const {
  Signature signature{};
  // No Initialize here: a key comes only from FromSeed, which has already set the library up. The
  // null skips the length output, as a detached signature has a fixed size.
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size(), expanded_.data());
  return signature;
}

bool Verify(const PublicKey& key, std::string_view message, const Signature& signature) {
  if (!Initialize()) return false;
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const uint8_t*>(message.data()),
                                     message.size(), key.data()) == 0;
}

Digest Sha256(std::string_view data) {
  Digest digest{};
  if (!Initialize()) return digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return digest;
}

}  // namespace signing
