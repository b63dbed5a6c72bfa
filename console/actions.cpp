/*
 * Turns a requested action on many bases into service commands and collects one outcome for each
 * target. RunActions spreads the targets over a few threads, RunOne breaks a restart into a stop
 * and a start, and SendOne does a single exchange and words its result. The threads share the
 * node, so its Send has to bear concurrent calls.
 */
#include "actions.h"

#include <atomic>
#include <thread>

#include "protocol/svcmgr.h"
#include "service_command.h"
#include "service_outcome.h"

namespace console {

namespace {

// Both strings pass as C strings, so a zero byte would cut a name short and address another base;
// IsBaseName turns such base names away beforehand.
class BaseCommand final : public tool::ServiceCommand {
 public:
  BaseCommand(uint32_t code, const std::string& address, const std::string& base)
      : ServiceCommand(code, address.c_str(), base.c_str()) {}
};

// One start or stop, sent and waited for on this thread.
ActionOutcome SendOne(messaging::ServiceNode& node, uint32_t code, const Target& target) {
  ActionOutcome outcome;
  outcome.address = target.address;
  outcome.base = target.base;
  outcome.action = code == protocol::kCommandStop ? "stop" : "start";
  BaseCommand command(code, target.address, target.base);
  if (node.Send(command) == 0) {
    outcome.text = "not sent";
    outcome.atMs = NowMs();
    return outcome;
  }
  outcome.atMs = NowMs();
  const unsigned long returnCode = command.ReturnCode();
  outcome.returnCode = static_cast<uint32_t>(returnCode);
  // Codes from this value up come from the messaging layer rather than from an agent, so there is
  // no reply to examine and the text explains the delivery failure instead.
  if (returnCode >= messaging::kReturnLayerFailure) {
    const std::string meaning =
        tool::LayerMeaning(returnCode, command.Destination() ? command.Destination() : "");
    outcome.text = meaning.empty() ? "no answer" : meaning;
    return outcome;
  }
  if (!tool::AnswersServiceCommand(command)) {
    outcome.text = "the reply does not answer a start or stop";
    return outcome;
  }
  std::string note = tool::RemoteNote(command);
  // The agent's own note comes first, then the protocol's text for the code, then the bare number.
  if (note.empty()) {
    const char* meaning = protocol::ReturnCodeText(outcome.returnCode);
    note = meaning != nullptr ? meaning : "return code " + std::to_string(returnCode);
  }
  outcome.ok = returnCode == protocol::kReturnDone;
  outcome.text = note;
  return outcome;
}

ActionOutcome RunOne(messaging::ServiceNode& node, Action action, const Target& target) {
  if (action == Action::Start) return SendOne(node, protocol::kCommandStart, target);
  ActionOutcome stopped = SendOne(node, protocol::kCommandStop, target);
  if (action == Action::Stop) return stopped;
  stopped.action = "restart";
  // A failed stop ends the restart: no start is sent, and the outcome keeps the stop's return code
  // and time.
  if (!stopped.ok) {
    stopped.text = "stop: " + stopped.text;
    return stopped;
  }
  ActionOutcome started = SendOne(node, protocol::kCommandStart, target);
  started.action = "restart";
  // From here on the return code, time and success are those of the start; the stop survives only
  // in the text.
  started.text = "stop: " + stopped.text + "; start: " + started.text;
  return started;
}

}  // namespace

bool ActionNamed(const std::string& word, Action& action) {
  for (const Action each : {Action::Stop, Action::Start, Action::Restart}) {
    if (word == NameOf(each)) {
      action = each;
      return true;
    }
  }
  return false;
}

const char* NameOf(Action action) {
  switch (action) {
    case Action::Stop:
      return "stop";
    case Action::Start:
      return "start";
    default:
      return "restart";
  }
}

std::vector<ActionOutcome> RunActions(messaging::ServiceNode& node, Action action,
                                      const std::vector<Target>& targets) {
  std::vector<ActionOutcome> outcomes(targets.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // Each index is claimed by one atomic increment, so no two threads write the same slot and the
    // outcomes keep the targets' order however long each target takes.
    for (size_t i = next++; i < targets.size(); i = next++) {
      outcomes[i] = RunOne(node, action, targets[i]);
    }
  };
  std::vector<std::jthread> workers;
  // Counting starts at 1 because the calling thread works too: 40 targets give 15 workers and the
  // caller, 16 in all, while a single target starts no thread.
  for (size_t i = 1; i < std::min(kActionWindow, targets.size()); ++i) workers.emplace_back(work);
  work();
  // Every worker's outcome is written before the vector is handed back.
  workers.clear();
  return outcomes;
}

}  // namespace console
