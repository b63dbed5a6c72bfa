// Stop, start and restart of bases, sent with the operator's own
// configuration and key, as svcdown and svcup send them.
#pragma once

#include <string>
#include <vector>

#include "fleet_view.h"
#include "messaging/service_node.h"

namespace console {

enum class Action { Stop, Start, Restart };

// "stop", "start" or "restart"; false for any other word.
bool ActionNamed(const std::string& word, Action& action);
const char* NameOf(Action action);

struct Target {
  std::string address;
  std::string base;
};

// Carries out `action` on every target, at most kActionWindow at once, and
// returns their outcomes in the targets' order. A restart stops, then starts
// when the stop succeeded; its outcome tells both.
std::vector<ActionOutcome> RunActions(messaging::ServiceNode& node, Action action,
                                      const std::vector<Target>& targets);

inline constexpr size_t kActionWindow = 16;

}  // namespace console
