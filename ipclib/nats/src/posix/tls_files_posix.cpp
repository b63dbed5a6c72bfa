// The TLS files checked with OpenSSL, the library the NATS client speaks
// TLS through here.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "configfile/toml_file.h"
#include "configfile/wipe.h"
#include "host.h"

namespace wtlipc_nats::host {
namespace {

// The free function is part of the type, so no pointer to it is stored in each object. It must
// return void, which BIO_free_all does and BIO_free does not.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const { Free(object); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;

// The file's text under the configuration's rules for files (bounded, a
// regular file), or why it cannot be read.
std::optional<std::string> ReadPem(const std::string& path, std::string& text) {
  if (const auto problem = configfile::ReadWhole(path, text)) return problem->text;
  return std::nullopt;
}

// The BIO reads the string in place without a copy, so text must outlive it and stay unchanged
// meanwhile.
Bio MemoryOf(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// No passphrase is ever asked for: the client cannot give one either.
int NoPassphrase(char*, int, int, void*) { return -1; }

Certificate ReadCertificate(const std::string& text) {
  // Takes the first certificate in the text, so in a file with a chain the client's own must come
  // first.
  const Bio bio = MemoryOf(text);
  return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr) : nullptr);
}

// Every certificate of a CA file: it may hold a chain.
Store ReadAuthorities(const std::string& text, size_t& count) {
  Store store(X509_STORE_new());
  const Bio bio = MemoryOf(text);
  count = 0;
  if (!store || !bio) return nullptr;
  while (Certificate next{PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr)}) {
    // The store takes its own reference; next still frees the one it holds.
    if (X509_STORE_add_cert(store.get(), next.get()) != 1) return nullptr;
    ++count;
  }
  ERR_clear_error();  // the end of the file reads as an error
  return store;
}

std::string KeyProblem(const std::string& cert, X509* certificate, const std::string& key) {
  std::string text;
  if (const auto unread = ReadPem(key, text)) return key + ": " + *unread;
  PrivateKey privateKey;
  // The BIO points into text and is gone at the end of this block, before the wipe.
  if (const Bio bio = MemoryOf(text)) {
    privateKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
  }
  // Wiped before the result is looked at, so the key's text is cleared whether or not it parsed.
  configfile::Wipe(text.data(), text.size());
  if (!privateKey) return key + ": not a PEM private key without a passphrase";
  if (X509_check_private_key(certificate, privateKey.get()) != 1) {
    return "the certificate " + cert + " does not match the key " + key +
           ": the server would refuse the connection";
  }
  return {};
}

std::string ChainProblem(const std::string& ca, X509* certificate, const std::string& cert) {
  std::string text;
  if (const auto unread = ReadPem(ca, text)) return ca + ": " + *unread;
  size_t count = 0;
  const Store store = ReadAuthorities(text, count);
  if (!store || count == 0) return ca + ": holds no PEM certificate";
  const StoreContext context(X509_STORE_CTX_new());
  // The context borrows the store and the certificate, so it is declared after the store and freed
  // first. No extra certificates are passed (nullptr): issuers come from the CA file alone, not
  // from a chain in the client's file. The purpose makes a certificate marked for servers only
  // fail.
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1 ||
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return "the certificate " + cert + " could not be checked against " + ca;
  }
  if (X509_verify_cert(context.get()) == 1) return {};
  // The reason is kept in the context, not in the error queue, so clearing the queue does not lose
  // it.
  const int error = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  return "the certificate " + cert + " is not a client certificate of the CA in " + ca + ": " +
         X509_verify_cert_error_string(error);
}

}  // namespace

std::string TlsFilesProblem(const std::string& ca, const std::string& cert,
                            const std::string& key) {
  // Without a certificate nothing is checked, whatever key and ca say. Otherwise the certificate,
  // its key and the CA are checked in that order and the first problem ends it; an empty key or ca
  // skips its own check.
  if (cert.empty()) return {};
  std::string text;
  if (const auto unread = ReadPem(cert, text)) return cert + ": " + *unread;
  const Certificate certificate = ReadCertificate(text);
  ERR_clear_error();
  if (!certificate) return cert + ": not a PEM certificate";
  std::string problem = key.empty() ? std::string() : KeyProblem(cert, certificate.get(), key);
  if (problem.empty() && !ca.empty()) problem = ChainProblem(ca, certificate.get(), cert);
  // OpenSSL's error queue belongs to the thread: entries left here could make SSL_get_error
  // misreport a later TLS call on it.
  ERR_clear_error();
  return problem;
}

}  // namespace wtlipc_nats::host
