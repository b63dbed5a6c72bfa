// Where a batch run leaves SYSNAME.OUT on Windows: beside the program, as
// always.
#include <string>

#include "tool.h"

namespace tool {

std::string SystemNameDirectory(const ToolCmdLine&) { return {}; }

}  // namespace tool
