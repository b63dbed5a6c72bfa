// talven-keygen: makes an Ed25519 key pair for signed requests and replies,
// or prints the public key line of an existing private key file.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "signing/signing.h"

namespace {

// Takes the arguments apart in main, then either loads a key or generates and saves one, and both
// ways end in PrintLine. Only the key line or the requested help goes to stdout; problems go to
// stderr. The exit status is 0 on success, 1 when the work failed and 2 for wrong usage.
constexpr const char* kUsage =
    "usage: talven-keygen FILE [NAME]\n"
    "       talven-keygen -y FILE [NAME]\n"
    "\n"
    "Makes a new key pair: writes the private key to FILE, which must not exist,\n"
    "readable by its owner only, and prints its public key line\n"
    "  ed25519 KEY NAME\n"
    "for the authorized keys file of an agent. With -y, prints that line for the\n"
    "existing private key file FILE instead.\n"
    "\n"
    "NAME is 1 to 64 of the letters, digits and . _ @ -; by default the user name\n"
    "(USER, USERNAME or LOGNAME), else \"key\".\n";

int Fail(const std::string& problem) {
  std::fprintf(stderr, "talven-keygen: %s\n", problem.c_str());
  return 1;
}

int BadUsage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The first variable that holds a valid name wins; an unset or unfit one is passed over, so
// USER="a b" falls through to USERNAME.
std::string DefaultName() {
  for (const char* variable : {"USER", "USERNAME", "LOGNAME"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && signing::IsValidKeyName(value)) return value;
  }
  return "key";
}

int PrintLine(const signing::PublicKey& key, const std::string& name, const std::string& file) {
  std::printf("%s\n", signing::PublicKeyLine(key, name).c_str());
  // printf may only fill the buffer, so a full disk can show up as late as the flush. By now the
  // key file exists and a plain second run would refuse it, hence the hint at -y.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    return Fail("cannot print the public key line (talven-keygen -y " + file + " prints it)");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Counts only in first place: "FILE -y" ends in the usage text.
  const bool show = !args.empty() && args[0] == "-y";
  if (show) args.erase(args.begin());
  if (args.empty() || args.size() > 2) return BadUsage();
  // An unknown option; a file whose name begins with '-' can be named ./-x.
  for (const std::string_view arg : args) {
    // A lone "-" passes as a file name, while a NAME such as "-x" is refused here although its
    // characters are valid.
    if (arg.size() > 1 && arg[0] == '-') return BadUsage();
  }

  const std::string file(args[0]);
  const std::string name = args.size() == 2 ? std::string(args[1]) : DefaultName();
  // Checked before any key is made, so a bad name leaves no file behind.
  if (!signing::IsValidKeyName(name)) {
    return Fail("bad name: 1 to 64 of the letters, digits and . _ @ -");
  }

  if (show) {
    const signing::LoadedKey loaded = signing::LoadPrivateKey(file);
    if (!loaded.key) return Fail(loaded.error);
    return PrintLine(loaded.key->Public(), name, file);
  }
  const std::unique_ptr<signing::PrivateKey> key = signing::PrivateKey::Generate();
  if (!key) return Fail("cannot make a key: the cryptographic library could not be set up");
  // Saved before printing, so no public line is handed out for a private key that was not kept.
  const std::string error = signing::WritePrivateKeyFile(file, *key);
  if (!error.empty()) return Fail(error);
  return PrintLine(key->Public(), name, file);
}
