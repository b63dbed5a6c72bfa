// Start-up, main routine and exit of a tool.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "node_failure.h"
#include "tool.h"

namespace tool {

namespace {

// Created by Main once the command line asks for a command, so that nothing
// (not the library, nor a connection) starts for the usage; destroyed after
// main returns, or at exit(), after the texts.
std::unique_ptr<messaging::ServiceNode> node;

}  // namespace

messaging::ServiceNode& ToolNode() { return *node; }

const ResString& ToolText(TextSlot slot) {
  // Loaded on first use, slot 0 first.
  static const ResString texts[kTextSlots] = {
      ResString(kMessageTextIds[0]), ResString(kMessageTextIds[1]), ResString(kMessageTextIds[2]),
      ResString(kMessageTextIds[3]), ResString(kMessageTextIds[4]), ResString(kMessageTextIds[5]),
      ResString(kMessageTextIds[6]),
  };
  return texts[slot];
}

// Never destroyed: left to the end of the process.
ToolOptions* toolOptions = nullptr;

namespace {

void WriteText(const ResString& text) {
  if (text.Text() != nullptr) {
    std::fwrite(text.Text(), 1, static_cast<size_t>(text.Length()), stdout);
  }
}

// Says on standard error what the command line held that nothing acted on,
// so that a typo (/BATHC) does not pass unnoticed.
void ReportIgnored(const ToolOptions& options) {
  for (const std::string& token : options.Ignored()) {
    std::fprintf(stderr, "%s: ignored: %s\n", kProgramName, token.c_str());
  }
}

// An empty address or base name can name nothing: refused before anything
// is sent. Returns whether the values are usable.
bool CheckValues(const ToolOptions& options) {
  const auto isEmpty = [](const char* value) { return value != nullptr && *value == '\0'; };
  const char* empty = isEmpty(options.NetworkAddress()) ? "network address (/N:)"
                      : isEmpty(options.BaseName())     ? "base name (/BASE:)"
                                                        : nullptr;
  if (empty == nullptr) return true;
  std::fprintf(stderr, "%s: the %s is empty; nothing was sent\n", kProgramName, empty);
  return false;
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
  ReportIgnored(*toolOptions);
  // The usage needs no messaging server.
  if (toolOptions->HelpRequested() || !RequiredOptionsGiven(*toolOptions) ||
      !CheckValues(*toolOptions)) {
    PrintUsage();
    return kExitUsage;
  }
  node = std::make_unique<messaging::ServiceNode>(kNodeName, 0);
  if (!node->IsRegistered()) {
    WriteText(ToolText(kNoNodeText));
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s: %s\n", kProgramName, NodeFailureCause(kNodeName).c_str());
    return kExitNoNode;
  }
  return RunServiceCommand(toolOptions->NetworkAddress(), toolOptions->BaseName());
}

}  // namespace tool

int main() { return tool::Main(); }
