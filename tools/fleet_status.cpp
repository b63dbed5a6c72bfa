#include "fleet_status.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"
#include "protocol/svcmgr.h"
#include "service_command.h"

namespace tool {

namespace {

// One of many list requests in flight at once: its completion, on whatever
// thread, is counted and wakes the waiting thread. Once counted it is the
// waiter's again: nothing of it is touched after that.
class FleetListCommand final : public ListCommand {
 public:
  FleetListCommand(const std::string& address, uint32_t timeout, uint32_t code,
                   std::atomic<size_t>& completed, uint32_t waiter)
      : ListCommand(address, timeout, code), completed_(completed), waiter_(waiter) {}

  void Completed() override {
    const uint32_t waiter = waiter_;
    completed_.fetch_add(1, std::memory_order_acq_rel);
    platform::PostThreadMessageTo(waiter, messaging::kWakeUpMessage, 0, 0);
  }

 private:
  std::atomic<size_t>& completed_;
  const uint32_t waiter_;
};

using FleetCommands = std::vector<std::unique_ptr<FleetListCommand>>;

// Posts `code` to each address at once and waits for every reply or time-out.
// One command per address, in order; null where the node did not send (or
// where `ask` said not to).
FleetCommands AskRound(messaging::ServiceNode& node, const std::vector<std::string>& addresses,
                       const std::vector<bool>& ask, uint32_t timeout, uint32_t code) {
  const uint32_t waiter = platform::CurrentThreadId();
  std::atomic<size_t> completed{0};
  size_t posted = 0;
  FleetCommands commands;
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto command =
        std::make_unique<FleetListCommand>(addresses[i], timeout, code, completed, waiter);
    const bool sent = ask[i] && node.Post(*command, 0) != 0;
    posted += sent ? 1 : 0;
    commands.push_back(sent ? std::move(command) : nullptr);
  }
  platform::ThreadMessage message;
  while (completed.load(std::memory_order_acquire) < posted) {
    // As in a synchronous send: a wait that ends without its replies ends
    // the process.
    if (platform::GetThreadMessage(message) <= 0) std::exit(1);
    platform::TranslateThreadMessage(message);
    platform::DispatchThreadMessage(message);
  }
  return commands;
}

}  // namespace

ListCommand::ListCommand(const std::string& address, uint32_t timeout, uint32_t code)
    : Command(code) {
  SetDestination(NodeAt(address, protocol::kSvcStatNodeName).c_str());
  SetTimeout(timeout);
}

std::vector<std::vector<StatusRow>> AskEachSystem(messaging::ServiceNode& node,
                                                  const std::vector<std::string>& addresses,
                                                  uint32_t timeout) {
  FleetCommands commands = AskRound(node, addresses, std::vector<bool>(addresses.size(), true),
                                    timeout, protocol::kCommandListDetail);
  std::vector<bool> older(addresses.size(), false);
  bool anyOlder = false;
  for (size_t i = 0; i < addresses.size(); ++i) {
    older[i] = commands[i] && AskedTooNew(*commands[i]);
    anyOlder = anyOlder || older[i];
  }
  if (anyOlder) {
    FleetCommands plain = AskRound(node, addresses, older, timeout, protocol::kCommandList);
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (older[i]) commands[i] = std::move(plain[i]);
    }
  }
  std::vector<std::vector<StatusRow>> systems;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    systems.push_back(commands[i] ? ListRows(*commands[i], address)
                                  : std::vector<StatusRow>{NotSentRow(address, {})});
  }
  return systems;
}

std::vector<StatusRow> AskFleet(messaging::ServiceNode& node,
                                const std::vector<std::string>& addresses, uint32_t timeout) {
  std::vector<StatusRow> rows;
  for (std::vector<StatusRow>& system : AskEachSystem(node, addresses, timeout)) {
    for (StatusRow& row : system) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tool
