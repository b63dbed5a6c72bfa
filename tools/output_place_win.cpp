// Where a batch run leaves SYSNAME.OUT on Windows: beside the program, as
// always.
#include <string>

#include "platform/platform.h"
#include "system_name_place.h"

namespace tool {

std::string WriteSystemNameFile(const std::string&, const std::string&,
                                std::string_view systemName) {
  if (platform::ReplaceFileBesideProgram(kSystemNameFile, systemName)) return {};
  const bool removed = platform::RemoveFileInDirectory({}, kSystemNameFile);
  return std::string("could not write ") + kSystemNameFile + " in the program's directory" +
         (removed ? "" : ", nor remove the old one");
}

}  // namespace tool
