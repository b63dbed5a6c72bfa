// svcstat's output.
#pragma once

#include <vector>

#include "status_reply.h"

namespace tool {

// The exit code the rows give: 3 not sent, 4 a system did not answer, 5 an
// answer refused, malformed or cut short, 7 a failed base, 6 a base that is
// not running, 0 every base runs. The first of these that applies wins.
int ExitCodeOf(const std::vector<StatusRow>& rows);

// Prints the rows (batch mode: SYSTEM TAB BASE TAB STATE TAB PIDS TAB PHASE
// TAB SINCE TAB RESTARTS TAB LAST-EXIT TAB WANTED, one line each; else a
// table, and below it on standard error why a row has no
// state) and returns the exit code they give.
int ReportRows(const std::vector<StatusRow>& rows);

}  // namespace tool
