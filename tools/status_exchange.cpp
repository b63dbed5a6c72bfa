// svcstat: asks for the state of one base, of every base of a system, or of
// every base of every system in a fleet file, and prints one table.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fleet_file.h"
#include "fleet_status.h"
#include "status_reply.h"
#include "status_report.h"
#include "tool.h"

namespace tool {

namespace {

uint32_t WaitOr(uint32_t fallback) { return toolOptions->Wait().value_or(fallback); }

std::string SystemNameOr(const char* networkAddress) {
  LookupSystemName(*toolOptions);
  return toolOptions->SystemName() != nullptr ? toolOptions->SystemName() : networkAddress;
}

// The detailed request first; an agent that does not know it is asked the
// plain one.
int AskBase(const char* networkAddress, const char* baseName) {
  const std::string system = SystemNameOr(networkAddress);
  for (const uint32_t code : {protocol::kCommandStatusDetail, protocol::kCommandStatus}) {
    ToolCommand command(networkAddress, baseName, code);
    command.SetTimeout(WaitOr(protocol::kToolsReplyWaitMs));
    if (ToolNode().Send(command) == 0) return ReportRows({NotSentRow(system, baseName)});
    if (!AskedTooNew(command)) return ReportRows({BaseStatusRow(command, system, baseName)});
  }
  return ReportRows({NotSentRow(system, baseName)});
}

int AskSystem(const char* networkAddress) {
  const std::string system = SystemNameOr(networkAddress);
  for (const uint32_t code : {protocol::kCommandListDetail, protocol::kCommandList}) {
    ListCommand command(networkAddress, WaitOr(protocol::kToolsReplyWaitMs), code);
    if (ToolNode().Send(command) == 0) return ReportRows({NotSentRow(system, {})});
    if (!AskedTooNew(command)) return ReportRows(ListRows(command, system));
  }
  return ReportRows({NotSentRow(system, {})});
}

// Every system is asked at once.
int AskFleet(const char* fleetFile) {
  const std::optional<std::vector<std::string>> addresses = ReadFleetFile(fleetFile, kProgramName);
  if (!addresses) return kExitUsage;
  return ReportRows(tool::AskFleet(ToolNode(), *addresses, WaitOr(kFleetWait)));
}

}  // namespace

int RunServiceCommand(const char* networkAddress, const char* baseName) {
  if (toolOptions->FleetFile() != nullptr) return AskFleet(toolOptions->FleetFile());
  if (baseName != nullptr) return AskBase(networkAddress, baseName);
  return AskSystem(networkAddress);
}

}  // namespace tool
