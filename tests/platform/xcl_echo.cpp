// Prints its own command line and the text of the atom it was handed with
// "/XCL:<atom>", one per line, and exits with 7.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

int main() {
  const std::optional<std::string> line = platform::AnsiCommandLine();
  if (!line) return 1;
  const size_t option = line->find("/XCL:");
  if (option == std::string::npos) return 2;
  const long atom = std::strtol(line->c_str() + option + 5, nullptr, 10);
  char text[1024];
  platform::GlobalAtomName(static_cast<uint16_t>(atom), text, sizeof text);
  std::printf("%s\n%s\n", line->c_str(), text);
  return 7;
}
