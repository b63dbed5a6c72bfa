// What the reply to a start or stop says, read the same way by svcdown,
// svcup and the console.
#pragma once

#include <string>

#include "messaging/command.h"

namespace tool {

// What a messaging-layer code means, with the node and address it concerns
// in place of "the destination"; empty for a code the layer does not give.
std::string LayerMeaning(unsigned long code, const std::string& destination);

// The remote side's note (reply parameter 0): the reason of a failure, or
// "already running" / "already stopped"; printable text, bounded.
std::string RemoteNote(messaging::Command& command);

// Whether the reply has the form of a start's or stop's: at most one
// parameter, and that one text, which a zero byte may end but never split
// (its control bytes are shown as blanks). A status or list reply (a state
// and process ids as 32-bit values, or a count and names) never passes as the
// outcome of the command.
bool AnswersServiceCommand(messaging::Command& command);

}  // namespace tool
