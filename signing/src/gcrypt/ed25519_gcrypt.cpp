// Ed25519 and SHA-256 through libgcrypt, for the Windows build. Keys, data and
// signatures travel as S-expressions; the public key of a seed comes from an
// elliptic curve context made from the secret alone ("q@eddsa").
#include <gcrypt.h>

#include <climits>
#include <cstring>

#include "configfile/wipe.h"
#include "key_file_io.h"
#include "signing/signing.h"

namespace signing {
namespace {

bool SetUp() {
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
  // Secrets handed to the library go into its secure memory, which it wipes
  // when freed. Windows does not lock that memory out of the page file, and
  // the library warns about that on every use unless told not to.
  gcry_control(GCRYCTL_DISABLE_SECMEM_WARN, 0);
  gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return true;
}

class Sexp {
 public:
  Sexp() = default;
  ~Sexp() { gcry_sexp_release(sexp_); }
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  gcry_sexp_t* out() { return &sexp_; }
  gcry_sexp_t get() const { return sexp_; }

 private:
  gcry_sexp_t sexp_ = nullptr;
};

// A copy of a secret in the library's secure memory, so that the
// S-expressions made from it are kept there too and wiped when released.
class SecureCopy {
 public:
  SecureCopy(const uint8_t* bytes, size_t size)
      : bytes_(static_cast<uint8_t*>(gcry_malloc_secure(size))) {
    if (bytes_ != nullptr) std::memcpy(bytes_, bytes, size);
  }
  ~SecureCopy() { gcry_free(bytes_); }
  SecureCopy(const SecureCopy&) = delete;
  SecureCopy& operator=(const SecureCopy&) = delete;
  const uint8_t* get() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

// The message in an S-expression; false when it is too long for one.
bool BuildData(Sexp& data, std::string_view message) {
  if (message.size() > INT_MAX) return false;
  return gcry_sexp_build(data.out(), nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                         static_cast<int>(message.size()),
                         message.empty() ? "" : message.data()) == 0;
}

// The value of the list named `name` within `sexp` as exactly `size` bytes.
// The library leaves out leading zero bytes of some values; they go back in.
bool ExtractBytes(gcry_sexp_t sexp, const char* name, uint8_t* out, size_t size) {
  gcry_sexp_t list = gcry_sexp_find_token(sexp, name, 0);
  if (list == nullptr) return false;
  size_t length = 0;
  const char* data = gcry_sexp_nth_data(list, 1, &length);
  const bool fits = data != nullptr && length <= size;
  if (fits) {
    std::memset(out, 0, size - length);
    std::memcpy(out + (size - length), data, length);
  }
  gcry_sexp_release(list);
  return fits;
}

}  // namespace

bool Initialize() {
  // Set up once, by whichever thread comes first.
  static const bool ready = SetUp();
  return ready;
}

bool RandomBytes(uint8_t* out, size_t size) {
  if (!Initialize()) return false;
  gcry_randomize(out, size, GCRY_STRONG_RANDOM);
  return true;
}

std::unique_ptr<PrivateKey> PrivateKey::Generate() {
  std::array<uint8_t, kSeedSize> seed{};
  if (!RandomBytes(seed.data(), seed.size())) return nullptr;
  std::unique_ptr<PrivateKey> key = FromSeed(seed);
  configfile::Wipe(seed.data(), seed.size());
  return key;
}

std::unique_ptr<PrivateKey> PrivateKey::FromSeed(const std::array<uint8_t, kSeedSize>& seed) {
  if (!Initialize()) return nullptr;
  const SecureCopy secret(seed.data(), seed.size());
  if (secret.get() == nullptr) return nullptr;
  Sexp keyParameters;
  if (gcry_sexp_build(keyParameters.out(), nullptr,
                      "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(kSeedSize), secret.get()) != 0) {
    return nullptr;
  }
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, keyParameters.get(), nullptr) != 0) return nullptr;
  // The public key in its standard 32-byte encoding.
  gcry_mpi_t point = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  gcry_ctx_release(context);
  if (point == nullptr) return nullptr;
  std::unique_ptr<PrivateKey> key(new PrivateKey);
  unsigned int bits = 0;
  const void* encoded =
      gcry_mpi_get_flag(point, GCRYMPI_FLAG_OPAQUE) ? gcry_mpi_get_opaque(point, &bits) : nullptr;
  const bool valid = encoded != nullptr && bits == 8 * kPublicKeySize;
  if (valid) std::memcpy(key->public_.data(), encoded, kPublicKeySize);
  gcry_mpi_release(point);
  if (!valid) return nullptr;
  key->seed_ = seed;
  // Kept as libsodium keeps it: the seed, then the public key.
  std::memcpy(key->expanded_.data(), seed.data(), kSeedSize);
  std::memcpy(key->expanded_.data() + kSeedSize, key->public_.data(), kPublicKeySize);
  return key;
}

PrivateKey::~PrivateKey() {
  configfile::Wipe(seed_.data(), seed_.size());
  configfile::Wipe(expanded_.data(), expanded_.size());
}

Signature PrivateKey::Sign(std::string_view message) const {
  // All zeros, which no key verifies, if the library fails.
  Signature signature{};
  const SecureCopy secret(seed_.data(), seed_.size());
  Sexp key;
  Sexp data;
  Sexp result;
  if (secret.get() == nullptr ||
      gcry_sexp_build(key.out(), nullptr,
                      "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                      static_cast<int>(kPublicKeySize), public_.data(), static_cast<int>(kSeedSize),
                      secret.get()) != 0 ||
      !BuildData(data, message) || gcry_pk_sign(result.out(), data.get(), key.get()) != 0) {
    return signature;
  }
  if (!ExtractBytes(result.get(), "r", signature.data(), 32) ||
      !ExtractBytes(result.get(), "s", signature.data() + 32, 32)) {
    signature.fill(0);
  }
  return signature;
}

bool Verify(const PublicKey& key, std::string_view message, const Signature& signature) {
  if (!Initialize()) return false;
  Sexp publicKey;
  Sexp data;
  Sexp value;
  return gcry_sexp_build(publicKey.out(), nullptr,
                         "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                         static_cast<int>(key.size()), key.data()) == 0 &&
         BuildData(data, message) &&
         gcry_sexp_build(value.out(), nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(),
                         32, signature.data() + 32) == 0 &&
         gcry_pk_verify(value.get(), data.get(), publicKey.get()) == 0;
}

Digest Sha256(std::string_view data) {
  Digest digest{};
  if (!Initialize()) return digest;
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

}  // namespace signing
