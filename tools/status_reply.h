// The status rows of svcstat and the console: what the replies of the status (0x103) and list
// (0x105) requests say, checked byte by byte, since they come off the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messaging/command.h"
#include "protocol/svcmgr.h"

namespace tool {

// One line of the table: a base, or a system (or base) that gave no state.
struct StatusRow {
  std::string system;
  std::string base;  // empty for a system that gave no list
  std::string state;
  std::vector<uint32_t> pids;
  // A failure row's return code (0 for a not-sent row or a bad reply).
  uint32_t returnCode = 0;
  // Phase, wanted state, restarts and last exit, from an agent that tells.
  std::optional<protocol::BaseDetail> detail{};
};

// What kind of row it is, for the explanation of a failure.
enum class RowKind { Reported, NotSent, NoAnswer, Refused, BadReply };
RowKind KindOf(const StatusRow& row);

// A base that reported it runs, all of its processes.
bool IsRunning(const StatusRow& row);

// The words for a detail's phase and wanted state ("-" where unknown), and
// its last exit: exit:STATUS@WHEN or signal:NUMBER@WHEN, then /RESULT for a
// unit; empty when none is known.
const char* PhaseWord(uint32_t phase);
const char* WantedWord(uint32_t wanted);
std::string LastExitText(const protocol::BaseDetail& detail);

// A base the agent gave up restarting.
bool IsFailed(const StatusRow& row);

// The reply says the agent does not know the detailed request: ask again
// with the plain one.
bool AskedTooNew(const messaging::Command& reply);

// A request the node did not attempt.
StatusRow NotSentRow(const std::string& system, const std::string& base);

// The reply to a status request (plain or detailed) for `base`: one row, or
// a failure row.
StatusRow BaseStatusRow(const messaging::Command& reply, const std::string& system,
                        const std::string& base);

// The reply to a list request (plain or detailed): a row per base, or a failure row. `system`
// names the system when the reply does not.
std::vector<StatusRow> ListRows(const messaging::Command& reply, const std::string& system);

}  // namespace tool
