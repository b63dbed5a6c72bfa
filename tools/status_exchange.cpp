// svcstat: asks for the state of one base, of every base of a system, or of
// every base of every system in a fleet file, and prints one table.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet_file.h"
#include "platform/platform.h"
#include "status_reply.h"
#include "status_report.h"
#include "tool.h"

namespace tool {

namespace {

// How long the whole fleet has to answer, unless /WAIT says otherwise.
constexpr uint32_t kFleetWait = 5000;

// A list request to the read-only node "SvcStat" of one system.
class ListCommand : public messaging::Command {
 public:
  ListCommand(const std::string& address, uint32_t timeout) : Command(protocol::kCommandList) {
    SetDestination(NodeAt(address, protocol::kSvcStatNodeName).c_str());
    SetTimeout(timeout);
  }
};

// One of many list requests in flight at once: its completion, on whatever
// thread, is counted and wakes the waiting thread. Once counted it is the
// waiter's again: nothing of it is touched after that.
class FleetListCommand final : public ListCommand {
 public:
  FleetListCommand(const std::string& address, uint32_t timeout, std::atomic<size_t>& completed,
                   uint32_t waiter)
      : ListCommand(address, timeout), completed_(completed), waiter_(waiter) {}

  void Completed() override {
    const uint32_t waiter = waiter_;
    completed_.fetch_add(1, std::memory_order_acq_rel);
    platform::PostThreadMessageTo(waiter, messaging::kWakeUpMessage, 0, 0);
  }

 private:
  std::atomic<size_t>& completed_;
  const uint32_t waiter_;
};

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

// Every system is asked at once; the answers are collected until each
// request has its reply or its time-out (the library expires it).
int AskFleet(const char* fleetFile) {
  const std::optional<std::vector<std::string>> addresses = ReadFleetFile(fleetFile);
  if (!addresses) return kExitUsage;
  const uint32_t waiter = platform::CurrentThreadId();
  std::atomic<size_t> completed{0};
  size_t posted = 0;
  // One per address, in file order; null where the node did not send.
  std::vector<std::unique_ptr<FleetListCommand>> commands;
  for (const std::string& address : *addresses) {
    auto command =
        std::make_unique<FleetListCommand>(address, WaitOr(kFleetWait), completed, waiter);
    const bool sent = ToolNode().Post(*command, 0) != 0;
    posted += sent ? 1 : 0;
    commands.push_back(sent ? std::move(command) : nullptr);
  }
  platform::ThreadMessage message;
  while (completed.load(std::memory_order_acquire) < posted) {
    // As in a synchronous send: a wait that ends without its replies ends
    // the process.
    if (platform::GetThreadMessage(message) <= 0) std::exit(kExitUsage);
    platform::TranslateThreadMessage(message);
    platform::DispatchThreadMessage(message);
  }
  std::vector<StatusRow> rows;
  for (size_t i = 0; i < addresses->size(); ++i) {
    const std::string& address = (*addresses)[i];
    if (!commands[i]) {
      rows.push_back(NotSentRow(address, {}));
      continue;
    }
    for (StatusRow& row : ListRows(*commands[i], address)) rows.push_back(std::move(row));
  }
  return ReportRows(rows);
}

}  // namespace

int RunServiceCommand(const char* networkAddress, const char* baseName) {
  if (toolOptions->FleetFile() != nullptr) return AskFleet(toolOptions->FleetFile());
  if (baseName != nullptr) return AskBase(networkAddress, baseName);
  return AskSystem(networkAddress);
}

}  // namespace tool
