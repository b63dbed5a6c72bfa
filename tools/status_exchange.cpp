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

int AskBase(const char* networkAddress, const char* baseName) {
  ToolCommand command(networkAddress, baseName);
  command.SetTimeout(WaitOr(protocol::kToolsReplyWaitMs));
  const std::string system = SystemNameOr(networkAddress);
  if (ToolNode().Send(command) == 0) return ReportRows({NotSentRow(system, baseName)});
  return ReportRows({BaseStatusRow(command, system, baseName)});
}

int AskSystem(const char* networkAddress) {
  ListCommand command(networkAddress, WaitOr(protocol::kToolsReplyWaitMs));
  const std::string system = SystemNameOr(networkAddress);
  if (ToolNode().Send(command) == 0) return ReportRows({NotSentRow(system, {})});
  return ReportRows(ListRows(command, system));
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
