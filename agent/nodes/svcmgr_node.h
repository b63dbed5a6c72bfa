// "SvcMgr": starts, stops and reports the bases of this system. A request is
// checked and answered at once when it is refused; otherwise it goes to the
// base's own queue and is answered from there (a DeferredReply), so that a
// slow stop holds up neither other bases nor the library's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/authorization.h"
#include "daemon/audit.h"
#include "messaging/command.h"
#include "messaging/service_node.h"
#include "nodes/base_registry.h"
#include "protocol/svcmgr.h"

namespace agent {

// What the node answers with (protocol/svcmgr.h).
using protocol::kCommandList;
using protocol::kCommandListDetail;
using protocol::kCommandStart;
using protocol::kCommandStatus;
using protocol::kCommandStatusDetail;
using protocol::kCommandStop;
using protocol::kNoteAlreadyRunning;
using protocol::kNoteAlreadyStopped;
using protocol::kReturnBusy;
using protocol::kReturnDone;
using protocol::kReturnExpired;
using protocol::kReturnMalformed;
using protocol::kReturnNotAllowed;
using protocol::kReturnNotAuthenticated;
using protocol::kReturnNotPermitted;
using protocol::kReturnStartFailed;
using protocol::kReturnStopFailed;
using protocol::kReturnUnknownBase;
using protocol::kReturnUnknownCommand;
using protocol::kStatusBusy;
using protocol::kStatusPartial;
using protocol::kStatusRunning;
using protocol::kStatusStopped;

// Commands waiting for one base at most; one more is answered kReturnBusy.
inline constexpr size_t kMaxQueuedCommands = 128;

// The base name in request parameter 0: the only parameter, 1 to 255 bytes
// and one zero byte at its end, none before. Null when malformed.
std::optional<std::string> BaseNameOf(const messaging::Command& request);

// The list of every base: each base's state is read on its own queue, after
// the commands before it; the last one to answer sends the reply.
struct BaseListGather;

// Refused requests of one kind are written once per period, then summed up.
inline constexpr std::chrono::seconds kRefusalSummaryPeriod{10};

// Built as messaging::Registered<SvcMgrNode>.
class SvcMgrNode : public messaging::ServiceNode {
 public:
  // Holds requests that arrive from now on and waits for a handler that is
  // running; queued commands still finish and reply.
  void StopTakingRequests();
  // Sums up the refusals repeated within a period that ended (`all`: every).
  void FlushRepeatedRefusals(bool all = false) { refusals_.Flush(all); }

 protected:
  // `readOnly`: answers status and list only; a start or stop is an
  // unknown command here.
  explicit SvcMgrNode(BaseRegistry& registry, const PolicyHolder& policy,
                      const char* name = protocol::kSvcMgrNodeName, bool readOnly = false);
  int HandleRequest(messaging::Command& request) override;

 private:
  // Takes the request's nonce when it is answered (`signer` says what that found).
  int HandleList(messaging::Command& request, uint64_t arrived, RequestSigner& signer);
  // Fills in the list reply and writes the audit line; `deferred`: sends it.
  void FinishList(BaseListGather& gather, bool deferred);

  // Runs on the base's queue; replies and writes the audit line.
  void Carry(Backend& backend, messaging::DeferredReply reply, std::string base, uint64_t arrived,
             const RequestSigner& signer);

  BaseRegistry& registry_;
  const PolicyHolder& policy_;
  const bool readOnly_;
  AuditRepeats refusals_{kRefusalSummaryPeriod};
};

}  // namespace agent
