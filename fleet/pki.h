// The TLS material, made by Debian's openssl command (run without a shell):
// one CA kept beside the inventory's output, and a key and certificate per
// server and client, made again only when missing or when their names change.
#pragma once

#include <string>
#include <vector>

namespace fleet {

class Pki {
 public:
  // `directory`: where the CA and the record of what was issued live
  // (owner-only); `days`: the validity of what is made now.
  Pki(std::string directory, long days) : directory_(std::move(directory)), days_(days) {}

  // Makes the CA unless it exists; empty on success, else the problem.
  std::string EnsureAuthority();
  std::string AuthorityCertificate() const { return directory_ + "/ca.pem"; }

  // Issues `name`'s key and certificate (NAME-key.pem, NAME-cert.pem in the
  // CA's directory) with common name `cn` and the openssl extensions
  // `extensions`, unless they exist for these very extensions and this CA.
  // `issued` tells whether it made them now.
  std::string Ensure(const std::string& name, const std::string& cn, const std::string& extensions,
                     bool& issued);
  std::string KeyFile(const std::string& name) const;
  std::string CertificateFile(const std::string& name) const;

 private:
  std::string Run(const std::vector<std::string>& arguments) const;

  std::string directory_;
  long days_;
};

}  // namespace fleet
