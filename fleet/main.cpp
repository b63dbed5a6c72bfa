// talven-fleet: writes every host's files of a fleet from one inventory,
// and checks them later.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "generate.h"
#include "inventory.h"

namespace {

constexpr const char* kUsage =
    "usage: talven-fleet INVENTORY OUTPUT\n"
    "       talven-fleet --check INVENTORY OUTPUT\n"
    "\n"
    "Reads the inventory (the cluster's servers, the systems, the stations, the\n"
    "people and the rules) and writes under OUTPUT/HOST/ every file each host\n"
    "needs, at its path on the host, with its mode: the nats-server\n"
    "configuration, svcagent.toml, wtlipc.toml, the TLS certificates and keys,\n"
    "the agents' signing keys, authorized_keys and known_systems. The CA stays\n"
    "in OUTPUT/ca. Run again after a change: only what must change is written,\n"
    "no key is made anew, and it prints which hosts need which files.\n"
    "\n"
    "--check checks the inventory and that no file under OUTPUT was edited\n"
    "since it was written.\n";

// Exit status 2 marks a wrong command line; main returns 1 for a bad inventory, a failed check or
// a failed run, so a script can tell them apart.
int BadUsage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Copying OUTPUT/HOST/ adds and replaces files on the host but deletes none, so the removed files
// are listed apart for the operator to delete by hand. The actions come last because they follow
// the copying.
void PrintChange(const std::string& output, const fleet::HostChange& change) {
  std::printf("%s: %s, copy %s/%s/ to the host\n", change.host.c_str(),
              change.added ? "new host" : "changed", output.c_str(), change.host.c_str());
  for (const std::string& file : change.files) std::printf("  %s\n", file.c_str());
  for (const std::string& file : change.removed)
    std::printf("  %s (remove it there)\n", file.c_str());
  for (const std::string& action : change.actions) std::printf("  then: %s\n", action.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("talven-fleet %s\n", TALVEN_VERSION);
    return 0;
  }
  // The option counts in first place only. Erasing it leaves INVENTORY and OUTPUT at args[0] and
  // args[1] in both modes.
  const bool check = !args.empty() && args[0] == "--check";
  if (check) args.erase(args.begin());
  if (args.size() != 2) return BadUsage();
  for (const std::string_view arg : args) {
    // Two words are not enough: "INVENTORY --check" also has two, and without this test "--check"
    // would be taken for the output directory. A lone "-" passes as a path.
    if (arg.size() > 1 && arg[0] == '-') return BadUsage();
  }
  // Keys, and openssl's, are made owner-only from the start.
  umask(077);

  const std::string output(args[1]);
  const fleet::ReadInventory read = fleet::LoadInventory(std::string(args[0]));
  // Both modes stop here on a bad inventory, before Generate can write anything.
  for (const std::string& problem : read.problems) std::fprintf(stderr, "%s\n", problem.c_str());
  if (!read.inventory) return 1;

  if (check) {
    // CheckOutput is handed just the output directory; the inventory's own check was the loading
    // above.
    const std::vector<std::string> problems = fleet::CheckOutput(output);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    if (!problems.empty()) return 1;
    std::printf("%s: valid; %s: as written\n", std::string(args[0]).c_str(), output.c_str());
    return 0;
  }
  const fleet::Outcome outcome = fleet::Generate(*read.inventory, output);
  // On an error the changes are not printed, so the list of files to copy appears only after a run
  // that succeeded.
  if (!outcome.error.empty()) {
    std::fprintf(stderr, "talven-fleet: %s\n", outcome.error.c_str());
    return 1;
  }
  if (outcome.changes.empty()) std::printf("nothing changed\n");
  for (const fleet::HostChange& change : outcome.changes) PrintChange(output, change);
  return 0;
}
