// Sending the start or stop command and reporting its outcome.
#include <cstdio>

#include "platform/platform.h"
#include "tool.h"

namespace tool {

namespace {

constexpr const char* kSystemNameFile = "SYSNAME.OUT";
// Box texts are formatted into this many bytes; a longer text is cut.
constexpr size_t kBoxTextSize = 128;

const char* TextOf(TextSlot slot) {
  const char* text = toolTexts[slot].Text();
  return text != nullptr ? text : "";
}

template <typename... Args>
void ShowBox(TextSlot format, TextSlot caption, Args... args) {
  char text[kBoxTextSize];
  std::snprintf(text, sizeof text, TextOf(format), args...);
  platform::ShowMessageBox(text, TextOf(caption), platform::kMessageBoxStopIcon);
}

// Writes the system name, and nothing else, beside the program, whatever the
// length of its path. The old file is replaced whole, never through a link at
// its name; a file that cannot be written keeps its old content and leaves the
// outcome a success.
void WriteSystemNameFile(const char* systemName) {
  platform::ReplaceFileBesideProgram(kSystemNameFile, systemName);
}

}  // namespace

int RunServiceCommand(const char* networkAddress, const char* baseName) {
  ToolCommand command(networkAddress, baseName);
  LookupSystemName(*toolOptions);
  const char* systemName =
      toolOptions->SystemName() != nullptr ? toolOptions->SystemName() : networkAddress;
  const bool batch = toolOptions->BatchMode() != 0;

  if (toolNode.Send(command) == 0) {
    if (!batch) ShowBox(kNotSentText, kErrorCaption, systemName);
    return kExitNotSent;
  }
  const unsigned long returnCode = command.ReturnCode();
  if (returnCode >= messaging::kReturnLayerFailure) {
    if (!batch) ShowBox(kLayerFailureText, kErrorCaption, baseName, systemName, returnCode);
    return kExitLayerFailure;
  }
  if (returnCode != 0) {
    if (!batch) ShowBox(kRefusedText, kErrorCaption, baseName, systemName, returnCode);
    return kExitRefused;
  }
  if (batch) {
    WriteSystemNameFile(systemName);
  } else {
    ShowBox(kDoneText, kSuccessCaption, baseName, systemName);
  }
  return kExitDone;
}

}  // namespace tool
