// Sending the start or stop command and reporting its outcome.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "service_outcome.h"
#include "system_name_place.h"
#include "tool.h"

namespace tool {

namespace {

// Box texts are formatted into this many bytes; a longer text is cut.
constexpr size_t kBoxTextSize = 128;

const char* TextOf(TextSlot slot) {
  const char* text = ToolText(slot).Text();
  return text != nullptr ? text : "";
}

// The box text as it always was, then `detail`, when there is one, on a line
// of its own below it.
template <typename... Args>
void ShowBox(const std::string& detail, TextSlot format, TextSlot caption, Args... args) {
  char text[kBoxTextSize];
  std::snprintf(text, sizeof text, TextOf(format), args...);
  std::string shown = text;
  if (!detail.empty()) {
    if (!shown.empty() && shown.back() != '\n') shown += '\n';
    shown += detail;
  }
  platform::ShowMessageBox(shown.c_str(), TextOf(caption), platform::kMessageBoxStopIcon);
}

// A file that cannot be written is said on standard error; the outcome stays
// a success.
void LeaveSystemName(const char* systemName) {
  const std::string problem = tool::WriteSystemNameFile(
      toolOptions->ProgramDir() != nullptr ? toolOptions->ProgramDir() : "",
      toolOptions->DataDir() != nullptr ? toolOptions->DataDir() : "", systemName);
  if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", kProgramName, problem.c_str());
}

}  // namespace

int RunServiceCommand(const char* networkAddress, const char* baseName) {
  ToolCommand command(networkAddress, baseName);
  LookupSystemName(*toolOptions);
  const char* systemName =
      toolOptions->SystemName() != nullptr ? toolOptions->SystemName() : networkAddress;
  const bool batch = toolOptions->BatchMode() != 0;

  if (ToolNode().Send(command) == 0) {
    if (!batch) ShowBox({}, kNotSentText, kErrorCaption, systemName);
    return kExitNotSent;
  }
  const unsigned long returnCode = command.ReturnCode();
  if (returnCode >= messaging::kReturnLayerFailure) {
    if (!batch) {
      const char* destination = command.Destination() != nullptr ? command.Destination() : "";
      ShowBox(LayerMeaning(returnCode, destination), kLayerFailureText, kErrorCaption, baseName,
              systemName, returnCode);
    }
    return kExitLayerFailure;
  }
  if (!AnswersServiceCommand(command)) {
    if (!batch) {
      ShowBox("the reply does not answer a start or stop", kRefusedText, kErrorCaption, baseName,
              systemName, returnCode);
    }
    return kExitRefused;
  }
  const std::string note = RemoteNote(command);
  if (returnCode != 0) {
    if (!batch) ShowBox(note, kRefusedText, kErrorCaption, baseName, systemName, returnCode);
    return kExitRefused;
  }
  if (batch) {
    LeaveSystemName(systemName);
  } else {
    const std::string already = note.starts_with("already ")
                                    ? std::string(baseName) + " was " + note + " on " + systemName
                                    : std::string();
    ShowBox(already, kDoneText, kSuccessCaption, baseName, systemName);
  }
  return kExitDone;
}

}  // namespace tool
