// Start-up, main routine and exit of a tool.
#include <cstdio>
#include <new>

#include "tool.h"

namespace tool {

// Constructed in this order before main and destroyed in the reverse order
// after it: the node (which binds the messaging library and registers), then
// the texts, slot 0 first.
messaging::ServiceNode toolNode(kNodeName, 0);
ResString toolTexts[kTextSlots] = {
    ResString(kMessageTextIds[0]), ResString(kMessageTextIds[1]), ResString(kMessageTextIds[2]),
    ResString(kMessageTextIds[3]), ResString(kMessageTextIds[4]), ResString(kMessageTextIds[5]),
    ResString(kMessageTextIds[6]),
};
// Never destroyed: left to the end of the process.
ToolOptions* toolOptions = nullptr;

namespace {

void WriteText(const ResString& text) {
  if (text.Text() != nullptr) {
    std::fwrite(text.Text(), 1, static_cast<size_t>(text.Length()), stdout);
  }
}

}  // namespace

int Main() {
  toolOptions = new (std::nothrow) ToolOptions();
  if (toolOptions == nullptr) {
    // Without the options object the command line cannot be examined: show
    // how the tool is used rather than guess.
    PrintUsage();
    return kExitUsage;
  }
  if (!toolNode.IsRegistered()) {
    WriteText(toolTexts[kNoNodeText]);
    return kExitNoNode;
  }
  if (toolOptions->HelpRequested() || !RequiredOptionsGiven(*toolOptions)) {
    PrintUsage();
    return kExitUsage;
  }
  return RunServiceCommand(toolOptions->NetworkAddress(), toolOptions->BaseName());
}

}  // namespace tool

int main() { return tool::Main(); }
