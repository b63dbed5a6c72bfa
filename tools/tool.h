// What one tool's parts share: its static objects and its operations.
#pragma once

#include <cstdio>
#include <string>

#include "messaging/service_node.h"
#include "resources/res_string.h"
#include "tool_variant.h"

namespace tool {

using resources::ResString;

// The message text slots.
enum TextSlot {
  kNoNodeText = 0,
  kNotSentText = 1,
  kErrorCaption = 2,
  kLayerFailureText = 3,
  kRefusedText = 4,
  kDoneText = 5,
  kSuccessCaption = 6,
  kTextSlots = 7,
};

// Exit codes of the main routine.
enum ExitCode {
  kExitDone = 0,
  kExitUsage = 1,
  kExitNoNode = 2,
  kExitNotSent = 3,
  kExitLayerFailure = 4,
  kExitRefused = 5,
  // svcstat: every system answered, but a base does not run.
  kExitNotRunning = 6,
  // svcstat: every system answered, and a base is failed (its agent gave up
  // restarting it).
  kExitFailed = 7,
};

// The tool's node, created by Main once the command line asks for a
// command (never for the usage).
messaging::ServiceNode& ToolNode();
// One of the message texts, loaded on first use.
const ResString& ToolText(TextSlot slot);
extern ToolOptions* toolOptions;

// Writes the usage text to out.
void PrintUsage(std::FILE* out = stdout);
// Sends the tool's command and reports its outcome; returns the exit code.
// svcstat's own takes a null base name (every base) and, with /FLEET, a null
// address.
int RunServiceCommand(const char* networkAddress, const char* baseName);
// Asks the local node "NetMgr" for the system name of the options' network
// address and stores it in the options; the address stands in for it when
// no positive answer comes.
void LookupSystemName(ToolOptions& options);

}  // namespace tool
