#include "nodes/svcmgr_node.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/audit.h"
#include "support/messaging_check.h"

namespace agent {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string CommandName(uint32_t code) {
  switch (code) {
    case kCommandStart:
      return "start";
    case kCommandStop:
      return "stop";
    case kCommandStatus:
    case kCommandStatusDetail:
      return "status";
    case kCommandList:
    case kCommandListDetail:
      return "list";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%X", code);
      return text;
    }
  }
}

std::string Requester(const messaging::Command& request) {
  return request.Destination() ? request.Destination() : "";
}

// What parameter 0 holds, for the audit line of a refused request.
std::string RawName(const messaging::Command& request) {
  const auto* bytes = static_cast<const char*>(request.RequestParam(0));
  if (!bytes) return {};
  std::string text(bytes, request.RequestParamSize(0));
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

uint32_t StateCode(BaseState state) {
  switch (state) {
    case BaseState::Running:
      return kStatusRunning;
    case BaseState::Partial:
      return kStatusPartial;
    default:
      return kStatusStopped;
  }
}

uint32_t FailureCode(const BackendResult& result, uint32_t failed) {
  if (result.ok) return kReturnDone;
  return IsNotPermitted(result) ? kReturnNotPermitted : failed;
}

// Reply parameter 0 of a start or stop: `note` cut to its bound, with control
// characters as spaces; nothing when it is empty.
void AddNote(messaging::Command& request, const std::string& text) {
  if (text.empty()) return;
  const std::string note = protocol::BoundedNote(text);
  request.AddReplyParamCopy(note.data(), static_cast<uint32_t>(note.size()));
}

uint32_t PhaseCode(BasePhase phase) {
  switch (phase) {
    case BasePhase::Stopped:
      return protocol::kPhaseStopped;
    case BasePhase::Running:
      return protocol::kPhaseRunning;
    case BasePhase::Starting:
      return protocol::kPhaseStarting;
    case BasePhase::Restarting:
      return protocol::kPhaseRestarting;
    case BasePhase::Failed:
      return protocol::kPhaseFailed;
    default:
      return protocol::kPhaseUnknown;
  }
}

uint32_t WantedCode(WantedState wanted) {
  switch (wanted) {
    case WantedState::Stopped:
      return protocol::kWantedStopped;
    case WantedState::Running:
      return protocol::kWantedRunning;
    default:
      return protocol::kWantedUnknown;
  }
}

protocol::BaseDetail DetailOf(const BaseStatus& status) {
  protocol::BaseDetail detail;
  detail.phase = PhaseCode(status.phase);
  detail.wanted = WantedCode(status.wanted);
  detail.restarts = status.restarts;
  detail.since = status.since;
  if (status.lastExit) {
    detail.exitKind = status.lastExit->signaled ? protocol::kExitSignal : protocol::kExitCode;
    detail.exitCode = status.lastExit->code;
    detail.exitWhen = status.lastExit->when;
    detail.exitResult = status.lastExit->result;
  }
  return detail;
}

bool IsDetailed(uint32_t code) {
  return code == kCommandStatusDetail || code == kCommandListDetail;
}

void AddParam(messaging::Command& request, const std::string& bytes) {
  request.AddReplyParamCopy(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The status reply: the state, then the process ids, each 32-bit little-endian;
// a detailed one adds the detail record.
void AddStatus(messaging::Command& request, const BaseStatus& status) {
  AddParam(request, protocol::EncodeState(StateCode(status.state)));
  AddParam(request, protocol::EncodePids(status.pids));
  if (IsDetailed(request.Code())) AddParam(request, protocol::EncodeDetail(DetailOf(status)));
}

std::string ListRecordOf(uint32_t code, const std::string& name, uint32_t state,
                         const BaseStatus& status) {
  return IsDetailed(code)
             ? protocol::EncodeListDetailRecord(DetailOf(status), state, status.pids, name)
             : protocol::EncodeListRecord(state, status.pids, name);
}

// The audit line names who signed the request, and how that was found.
void Sign(AuditEntry& audit, const RequestSigner& signer) {
  audit.auth = signer.StatusWord();
  if (signer.SignatureHolds() && !signer.name.empty()) {
    audit.by = signer.name;
  } else if (signer.status == WTLIPC_SIGNER_UNKNOWN_KEY && !signer.name.empty()) {
    audit.by = "key:" + signer.name;
  } else {
    audit.by = "-";
  }
}

// Takes the nonce of a request the rules allow, right before it is carried
// out, so that a refused one never uses up what its key may have valid at
// once; a copy, or one too many of its key, is then refused as the rules say.
AccessDecision Claimed(const AccessPolicy& policy, uint32_t messageId, RequestSigner& signer,
                       std::string_view command, std::string_view base) {
  ClaimRequest(messageId, signer);
  return policy.Decide(signer, command, base);
}

}  // namespace

struct BaseListGather {
  struct Slot {
    std::string name;
    BaseStatus status;
    bool busy = false;
  };
  messaging::Command* request = nullptr;
  messaging::DeferredReply reply;  // the request's, while the bases answer
  uint64_t arrived = 0;
  RequestSigner signer;
  std::vector<Slot> slots;
  // One for each base still to answer, and one the handler holds while it
  // posts: whoever brings it to zero finishes the list.
  std::atomic<size_t> remaining{1};

  bool Release() { return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

std::optional<std::string> BaseNameOf(const messaging::Command& request) {
  if (request.RequestCount() != 1) return std::nullopt;
  const uint32_t size = request.RequestParamSize(0);
  const auto* bytes = static_cast<const char*>(request.RequestParam(0));
  if (!bytes || size < 2 || size > protocol::kMaxBaseNameLength + 1 || bytes[size - 1] != '\0') {
    return std::nullopt;
  }
  if (std::memchr(bytes, '\0', size - 1) != nullptr) return std::nullopt;
  return std::string(bytes, size - 1);
}

SvcMgrNode::SvcMgrNode(BaseRegistry& registry, const PolicyHolder& policy, const char* name,
                       bool readOnly)
    : ServiceNode(name, 0, Unregistered{}),
      registry_(registry),
      policy_(policy),
      readOnly_(readOnly) {}

void SvcMgrNode::StopTakingRequests() {
  EnableDispatch(0);
  // A handler runs under the dispatch lock: once we hold it, none runs.
  LockDispatch();
  UnlockDispatch();
}

int SvcMgrNode::HandleRequest(messaging::Command& request) {
  const uint64_t arrived = NowMs();
  const uint32_t code = request.Code();
  RequestSigner signer = RequestSignerOf(request.MessageId());
  if (code == kCommandList || code == kCommandListDetail) {
    return HandleList(request, arrived, signer);
  }
  const std::shared_ptr<const AccessPolicy> policy = policy_.Get();
  AccessDecision refusal;
  std::shared_ptr<BaseEntry> entry;
  const std::optional<std::string> name = BaseNameOf(request);
  const bool changes = code == kCommandStart || code == kCommandStop;
  if ((!changes && code != kCommandStatus && code != kCommandStatusDetail) ||
      (changes && readOnly_)) {
    refusal.returnCode = kReturnUnknownCommand;
  } else if (!name) {
    refusal.returnCode = kReturnMalformed;
  } else if (refusal = policy->Decide(signer, CommandName(code), *name);
             refusal.returnCode != kReturnDone) {
    // Said before whether the base exists: that is for those who may know.
    AddNote(request, refusal.reason);
  } else if (!(entry = registry_.Find(*name))) {
    refusal.returnCode = kReturnUnknownBase;
  } else if (refusal = Claimed(*policy, request.MessageId(), signer, CommandName(code), *name);
             refusal.returnCode != kReturnDone) {
    AddNote(request, refusal.reason);
  }
  if (refusal.returnCode == kReturnDone) {
    // Shared with the job, which a queue of copyable jobs needs; only one
    // of the two ever answers.
    auto reply = std::make_shared<messaging::DeferredReply>(DeferReply(request));
    BaseEntry* target = entry.get();
    const SerialQueue::Posted posted = target->queue.PostWithin(
        kMaxQueuedCommands, [this, target, reply, base = *name, arrived, signer] {
          Carry(*target->backend, std::move(*reply), base, arrived, signer);
        });
    if (posted == SerialQueue::Posted::Queued) return 1;
    ReplyOnReturn(std::move(*reply));
    // Closed: the base was removed just now; answer as for an unknown one.
    refusal.returnCode = posted == SerialQueue::Posted::Full ? kReturnBusy : kReturnUnknownBase;
  }
  request.SetReturnCode(refusal.returnCode);
  AuditEntry audit{Requester(request),
                   CommandName(code),
                   name ? *name : RawName(request),
                   refusal.returnCode,
                   NowMs() - arrived,
                   refusal.reason,
                   {},
                   {}};
  Sign(audit, signer);
  refusals_.Log(audit);
  return 1;
}

void SvcMgrNode::Carry(Backend& backend, messaging::DeferredReply reply, std::string base,
                       uint64_t arrived, const RequestSigner& signer) {
  messaging::Command* request = &reply.Request();
  BackendResult result;
  uint32_t returnCode = kReturnDone;
  const bool changes = request->Code() == kCommandStart || request->Code() == kCommandStop;
  if (changes && RequestExpired(request->MessageId())) {
    // Its sender was told it timed out: it must not happen behind their back.
    returnCode = kReturnExpired;
    result = {false, "not carried out: its sender had stopped waiting"};
  } else if (request->Code() == kCommandStart) {
    result = backend.Start();
    returnCode = FailureCode(result, kReturnStartFailed);
  } else if (request->Code() == kCommandStop) {
    result = backend.Stop();
    returnCode = FailureCode(result, kReturnStopFailed);
  } else {
    AddStatus(*request, backend.Status());
  }
  request->SetReturnCode(returnCode);
  if (changes) {
    const char* already =
        request->Code() == kCommandStart ? kNoteAlreadyRunning : kNoteAlreadyStopped;
    AddNote(*request, !result.ok ? result.error : result.already ? already : "");
  }
  AuditEntry audit{Requester(*request),
                   CommandName(request->Code()),
                   std::move(base),
                   returnCode,
                   0,
                   result.error,
                   {},
                   {}};
  Sign(audit, signer);
  reply.Send();
  audit.durationMs = NowMs() - arrived;
  WriteAudit(audit);
}

int SvcMgrNode::HandleList(messaging::Command& request, uint64_t arrived, RequestSigner& signer) {
  const std::shared_ptr<const AccessPolicy> policy = policy_.Get();
  AccessDecision refusal{kReturnMalformed, {}};
  if (request.RequestCount() == 0) refusal = policy->Decide(signer, "status", "");
  if (refusal.returnCode == kReturnDone || refusal.returnCode == kReturnNotAllowed) {
    // Answered from here on, if only with an empty list.
    const AccessDecision claimed = Claimed(*policy, request.MessageId(), signer, "status", "");
    if (claimed.returnCode == kReturnNotAuthenticated) refusal = claimed;
  }
  // Refused for its signature; a signer no rule lets see any base gets an
  // empty list, below.
  if (refusal.returnCode != kReturnDone && refusal.returnCode != kReturnNotAllowed) {
    request.SetReturnCode(refusal.returnCode);
    AddNote(request, refusal.reason);
    AuditEntry audit{Requester(request), "list",         "", refusal.returnCode,
                     NowMs() - arrived,  refusal.reason, {}, {}};
    Sign(audit, signer);
    refusals_.Log(audit);
    return 1;
  }
  auto gather = std::make_shared<BaseListGather>();
  gather->request = &request;
  gather->reply = DeferReply(request);
  gather->arrived = arrived;
  gather->signer = signer;
  // Only the bases whose status the signer may ask.
  auto entries = registry_.Entries();
  std::erase_if(entries, [&](const auto& entry) {
    return policy->Decide(signer, "status", entry.first).returnCode != kReturnDone;
  });
  gather->slots.resize(entries.size());
  gather->remaining.store(entries.size() + 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    gather->slots[i].name = entries[i].first;
    BaseEntry* target = entries[i].second.get();
    const SerialQueue::Posted posted =
        target->queue.PostWithin(kMaxQueuedCommands, [this, gather, target, i] {
          gather->slots[i].status = target->backend->Status();
          if (gather->Release()) FinishList(*gather, true);
        });
    if (posted == SerialQueue::Posted::Queued) continue;
    // Full: too busy to ask; closed: removed just now, reported stopped.
    gather->slots[i].busy = posted == SerialQueue::Posted::Full;
    gather->Release();
  }
  if (gather->Release()) {
    // Every base answered (or none is configured) before the handler
    // returned: the reply goes out the ordinary way.
    ReplyOnReturn(std::move(gather->reply));
    FinishList(*gather, false);
  }
  return 1;
}

void SvcMgrNode::FinishList(BaseListGather& gather, bool deferred) {
  messaging::Command& request = *gather.request;
  const std::string header = protocol::EncodeListHeader(static_cast<uint32_t>(gather.slots.size()),
                                                        MessagingSystemName().value_or(""));
  request.AddReplyParamCopy(header.data(), static_cast<uint32_t>(header.size()));
  size_t bytes = header.size();
  for (const BaseListGather::Slot& slot : gather.slots) {
    const std::string record =
        ListRecordOf(request.Code(), slot.name,
                     slot.busy ? kStatusBusy : StateCode(slot.status.state), slot.status);
    bytes += record.size() + 4;  // and its entry in the length table
    if (bytes > protocol::kMaxListReplyBytes) break;
    AddParam(request, record);
  }
  request.SetReturnCode(kReturnDone);
  AuditEntry audit{Requester(request), "list", "", kReturnDone, 0, {}, {}, {}};
  Sign(audit, gather.signer);
  if (deferred) gather.reply.Send();
  audit.durationMs = NowMs() - gather.arrived;
  WriteAudit(audit);
}

}  // namespace agent
