// svcstat's output.
#pragma once

#include <vector>

#include "status_reply.h"

namespace tool {

// Prints the rows (batch mode: SYSTEM TAB BASE TAB STATE TAB PIDS, one line
// each; else a table, and below it on standard error why a row has no
// state) and returns the exit code they give.
int ReportRows(const std::vector<StatusRow>& rows);

}  // namespace tool
