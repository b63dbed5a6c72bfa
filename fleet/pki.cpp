/*
 * Makes a certificate authority, and keys and certificates signed by it, by running the openssl
 * program and waiting for it to end. EnsureAuthority has to succeed before Ensure is called,
 * because Ensure reads the CA's certificate and signs with its key. The two share one directory,
 * where file names are built from the certificate's name, so a name must be unique there. Problems
 * travel as strings: an empty one means success.
 */
#include "pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "files.h"

extern char** environ;

namespace fleet {
namespace {

// An elliptic-curve key on P-256 for the CA and the others alike. "-nodes" leaves the key file
// unencrypted, since nobody is there to type a passphrase; the file's mode is what protects it.
constexpr const char* kCurve[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes"};

}  // namespace

// Runs openssl with `arguments`, its output to a log in the CA's
// directory, which the problem names.
std::string Pki::Run(const std::vector<std::string>& arguments) const {
  const std::string log = directory_ + "/openssl.log";
  std::vector<char*> argv;
  std::string program = "openssl";
  argv.push_back(program.data());
  // posix_spawnp wants writable char pointers, so argv points into this copy. The copy must not
  // grow or go away before the spawn.
  std::vector<std::string> copy = arguments;
  for (std::string& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty input openssl cannot sit waiting for an answer from the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // openssl reports its errors on stderr, so they have to reach the log that the problem names.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::string("cannot run openssl: ") + std::strerror(error);
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child unreaped and its result
  // unknown.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("openssl: ") + std::strerror(errno);
  }
  // A child killed by a signal has no exit status, so WIFEXITED is asked first and both cases
  // count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "openssl " + arguments.front() + " failed (its output is in " + log + ")";
  }
  return {};
}

std::string Pki::EnsureAuthority() {
  // Both files must be there. If one is missing a new pair is made, and the new certificate's hash
  // then makes Ensure issue the others again.
  if (std::filesystem::exists(directory_ + "/ca-key.pem") &&
      std::filesystem::exists(AuthorityCertificate())) {
    return {};
  }
  std::vector<std::string> arguments = {"req", "-x509"};
  arguments.insert(arguments.end(), std::begin(kCurve), std::end(kCurve));
  arguments.insert(arguments.end(),
                   {"-days", std::to_string(days_), "-subj", "/CN=talven fleet CA", "-keyout",
                    directory_ + "/ca-key.pem", "-out", AuthorityCertificate()});
  return Run(arguments);
}

std::string Pki::KeyFile(const std::string& name) const {
  return directory_ + "/" + name + "-key.pem";
}
std::string Pki::CertificateFile(const std::string& name) const {
  return directory_ + "/" + name + "-cert.pem";
}

std::string Pki::Ensure(const std::string& name, const std::string& cn,
                        const std::string& extensions, bool& issued) {
  issued = false;
  // The extensions and the CA a certificate was issued for, kept beside it.
  const std::string record = directory_ + "/" + name + ".ext";
  const std::string authority = ReadText(AuthorityCertificate());
  const std::string wanted = extensions + "# CA " + Sha256Hex(authority) + "\n";
  if (std::filesystem::exists(KeyFile(name)) && std::filesystem::exists(CertificateFile(name)) &&
      ReadText(record) == wanted) {
    return {};
  }
  if (std::string error = WriteIfChanged(record, wanted, 0600); !error.empty()) return error;
  const std::string request = directory_ + "/" + name + ".csr";
  std::vector<std::string> arguments = {"req", "-new"};
  arguments.insert(arguments.end(), std::begin(kCurve), std::end(kCurve));
  arguments.insert(arguments.end(),
                   {"-subj", "/CN=" + cn, "-keyout", KeyFile(name), "-out", request});
  if (std::string error = Run(arguments); !error.empty()) return error;
  // The record doubles as the extension file: openssl skips its "# CA" line as a comment. The
  // serial number is kept in ca.srl, made on first use, so that certificates of one CA get
  // different serials.
  std::string error =
      Run({"x509", "-req", "-in", request, "-CA", AuthorityCertificate(), "-CAkey",
           directory_ + "/ca-key.pem", "-CAserial", directory_ + "/ca.srl", "-CAcreateserial",
           "-days", std::to_string(days_), "-extfile", record, "-out", CertificateFile(name)});
  std::filesystem::remove(request);
  issued = error.empty();
  return error;
}

}  // namespace fleet
