// Writing every host's files from the inventory, and checking them later.
#pragma once

#include <string>
#include <vector>

#include "inventory.h"

namespace fleet {

// What a run did to one host's files, and what the host must then do.
struct HostChange {
  std::string host;
  bool added = false;                // the host is new
  std::vector<std::string> files;    // changed or new, as paths on the host
  std::vector<std::string> removed;  // no longer wanted
  std::vector<std::string> actions;  // "systemctl restart svcagentd", ...
};

struct Outcome {
  std::vector<HostChange> changes;
  std::string error;  // empty on success
};

// Writes the files of every host under OUTPUT/<host>/, each at its path on
// the host, and the manifest OUTPUT/manifest.
Outcome Generate(const Inventory& inventory, const std::string& output);

// The files under OUTPUT that differ from the manifest (edited, missing or
// of another mode), as "HOST: PATH: what".
std::vector<std::string> CheckOutput(const std::string& output);

}  // namespace fleet
