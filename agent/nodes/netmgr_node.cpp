#include "nodes/netmgr_node.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "daemon/audit.h"
#include "messaging/ipc_abi.h"
#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "messaging/network_address.h"

namespace agent {

namespace {

using messaging::Command;
using netmgr_detail::Job;

// The longest system name asked of the library.
constexpr uint32_t kMaxLibraryName = 4096;

class LibraryLocalSystem : public LocalSystem {
 public:
  std::optional<std::string> Name() const override {
    const auto entry = messaging::Ipc().WtlipcLocalSystemName;
    if (!entry) return std::nullopt;
    std::vector<char> buffer(256);
    uint32_t length = entry(buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (length >= buffer.size() && length < kMaxLibraryName) {
      buffer.resize(length + 1);
      length = entry(buffer.data(), static_cast<uint32_t>(buffer.size()));
    }
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), length);
  }

  bool IsLocalAddress(const std::string& type, const std::string& address) const override {
    const auto entry = messaging::Ipc().WtlipcIsLocalAddress;
    return entry && entry(type.c_str(), address.c_str()) == 1;
  }
};

// An IPv6 address as written: hexadecimal digits, ':' and '.' (an embedded
// IPv4 address), perhaps in brackets.
bool IsIpv6Text(const std::string& text) {
  const size_t bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']' ? 1 : 0;
  if (text.size() <= 2 * bracketed) return false;
  return std::all_of(text.begin() + bracketed, text.end() - bracketed, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
  });
}

// One text parameter: its last byte the only zero byte, at most
// kMaxNameLength bytes, and no ':' (which could change where a question is
// routed) unless it is an address in IPv6 form.
std::optional<std::string> TextParam(const Command& request, uint32_t index, bool isAddress) {
  const auto* bytes = static_cast<const char*>(request.RequestParam(index));
  const uint32_t size = request.RequestParamSize(index);
  if (!bytes || size == 0 || size - 1 > kMaxNameLength || bytes[size - 1] != '\0') {
    return std::nullopt;
  }
  std::string text(bytes, size - 1);
  if (text.find('\0') != std::string::npos ||
      (text.find(':') != std::string::npos && !(isAddress && IsIpv6Text(text)))) {
    return std::nullopt;
  }
  return text;
}

void SetNameReply(Command& request, NameSource source, const std::string& name) {
  const std::string param = protocol::EncodeNameReply(source, name);
  request.SetReturnCode(0);
  request.AddReplyParamCopy(param.data(), static_cast<uint32_t>(param.size()));
}

}  // namespace

std::shared_ptr<const LocalSystem> LocalSystemFromLibrary() {
  return std::make_shared<LibraryLocalSystem>();
}

// The question to another system's "NetMgr". It owns the request it serves
// until it hands it back to the node, once its answer is in or it failed.
class AskQuery : public Command {
 public:
  AskQuery(NetMgrNode& node, Job job)
      : Command(kQueryOwnSystemName), node_(node), job_(std::move(job)) {
    SetDestination((job_.type + "::" + job_.address + "::" + kNetMgrNodeName).c_str());
    SetTimeout(node.askTimeoutMs_);
  }

  // Runs on whichever thread completes the exchange, possibly under the
  // node's pending lock: it only queues the answer.
  void Completed() override {
    if (ReturnCode() == 0)
      job_.askedName = protocol::DecodeNameReply(ReplyParam(0), ReplyParamSize(0));
    job_.kind = Job::Kind::Answer;
    node_.AskDone(std::move(job_));
  }

 private:
  NetMgrNode& node_;
  Job job_;
};

namespace netmgr_detail {

NetMgrState::NetMgrState(NetMgrSettings settings, NetMgrOptions options)
    : nodeName_(options.nodeName ? options.nodeName : kNetMgrNodeName),
      local_(options.localSystem ? std::move(options.localSystem) : LocalSystemFromLibrary()),
      askTimeoutMs_(options.askTimeoutMs) {
  ReplaceTable(std::move(settings));
}

std::optional<std::string> NetMgrState::StaticName(const std::string& type,
                                                   const std::string& address) const {
  const std::string key = messaging::NormalizedAddressKey(type, address);
  std::lock_guard hold(tableLock_);
  const auto found = table_.find(key);
  if (found == table_.end()) return std::nullopt;
  return found->second;
}

void NetMgrState::ReplaceTable(NetMgrSettings settings) {
  std::map<std::string, std::string> table;
  for (auto& [key, name] : settings.staticNames)
    table[messaging::NormalizedAddressKey(key)] = std::move(name);
  std::lock_guard hold(tableLock_);
  table_.swap(table);
}

void NetMgrState::Queue(Job job) {
  // Kept even once stopping: a handler may still be using the request,
  // which goes with the node's state, after every callback has ended.
  jobs_.Push(std::move(job));
}

std::optional<Job> NetMgrState::NextJob() {
  platform::WorkQueue<Job>::Popped next =
      jobs_.PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1), 1);
  if (next.ended) return std::nullopt;
  if (next.items.empty()) {
    Job report;
    report.kind = Job::Kind::Report;
    return report;
  }
  return std::move(next.items.front());
}

// Stops without running what is queued, and without closing: jobs pushed
// from now on are kept with the rest, unrun, until the state goes.
void NetMgrState::StopJobs() { jobs_.Stop(); }

}  // namespace netmgr_detail

NetMgrNode::NetMgrNode(NetMgrSettings settings, NetMgrOptions options)
    : NetMgrState(std::move(settings), options),
      ServiceNode(options.nodeName ? options.nodeName : kNetMgrNodeName, 0, Unregistered{}),
      worker_([this] { RunJobs(); }) {}

NetMgrNode::~NetMgrNode() {
  // Out of the library already (Registered), so no callback runs; what the
  // thread still sends completes as not sent. Questions still out and
  // queued work are released with the node, unanswered.
  StopJobs();
  if (worker_.joinable()) worker_.join();
  ReportRefusals(true);
}

void NetMgrNode::Reload(NetMgrSettings settings) { ReplaceTable(std::move(settings)); }

int NetMgrNode::HandleRequest(Command& request) {
  switch (request.Code()) {
    case kQuerySystemName:
      AnswerNameQuery(request);
      break;
    case kQueryOwnSystemName:
      AnswerOwnName(request);
      break;
    default:
      request.SetReturnCode(kNetMgrUnknownCommand);
  }
  // Never 0: that would end the thread's message loop.
  return 1;
}

void NetMgrNode::AnswerNameQuery(Command& request) {
  const std::optional<std::string> type = TextParam(request, 0, false);
  const std::optional<std::string> address = TextParam(request, 1, true);
  if (!type || !address) {
    request.SetReturnCode(kNetMgrMalformedQuery);
    return;
  }
  if (local_->IsLocalAddress(*type, *address)) {
    if (const auto name = local_->Name()) {
      SetNameReply(request, NameSource::ThisSystem, *name);
      return;
    }
    // Our own address, but no name known: only the table can tell.
    if (const auto name = StaticName(*type, *address)) {
      SetNameReply(request, NameSource::StaticTable, *name);
    } else {
      request.SetReturnCode(kNetMgrUnknownAddress);
    }
    return;
  }
  // Each question to another system holds a place until it is answered;
  // without one, the table answers or the asker hears that we are busy.
  // A received request names its requester as the reply's destination.
  const char* requester = request.Destination();
  std::string asker(requester != nullptr ? requester : "", 0, kMaxNameLength);
  if (!asks_.Admit(asker)) {
    if (const auto name = StaticName(*type, *address)) {
      SetNameReply(request, NameSource::StaticTable, *name);
    } else {
      request.SetReturnCode(kNetMgrBusy);
    }
    return;
  }
  // The question goes out from the node's own thread; the reply follows
  // when it is answered.
  Job job;
  job.kind = Job::Kind::Ask;
  job.reply = DeferReply(request);
  job.source = std::move(asker);
  job.type = *type;
  job.address = *address;
  Queue(std::move(job));
}

void NetMgrNode::AnswerOwnName(Command& request) const {
  if (const auto name = local_->Name()) {
    SetNameReply(request, NameSource::ThisSystem, *name);
  } else {
    request.SetReturnCode(kNetMgrOwnNameUnknown);
  }
}

void NetMgrNode::RunJobs() {
  while (auto job = NextJob()) {
    if (job->kind == Job::Kind::Ask) {
      Ask(std::move(*job));
    } else if (job->kind == Job::Kind::Answer) {
      Answer(std::move(*job));
    }
    ReportRefusals(false);
  }
}

void NetMgrNode::ReportRefusals(bool evenIfEarly) {
  const auto now = std::chrono::steady_clock::now();
  if (!evenIfEarly && now - lastReport_ < kRefusalReportPeriod) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastReport_);
  lastReport_ = now;
  const std::optional<SourceTally::Summary> refused = asks_.TakeRefusals();
  if (!refused) return;
  LogNote("NetMgr: busy: refused " + std::to_string(refused->count) +
          " name questions in the last " + std::to_string(seconds.count()) + " s (" +
          std::to_string(kMaxAsksInFlight) + " in flight at most, " +
          std::to_string(kMaxAsksPerSource) + " per source), " + SourceTally::Describe(*refused));
}

void NetMgrNode::Ask(Job job) {
  // The node owns the question; a refused one completes at once.
  Post(std::make_unique<AskQuery>(*this, std::move(job)), 0);
}

void NetMgrNode::AskDone(Job job) { Queue(std::move(job)); }

void NetMgrNode::Answer(Job job) {
  asks_.Release(job.source);
  Command& request = job.reply.Request();
  if (job.askedName) {
    SetNameReply(request, NameSource::AskedSystem, *job.askedName);
  } else if (const auto name = StaticName(job.type, job.address)) {
    SetNameReply(request, NameSource::StaticTable, *name);
  } else {
    request.SetReturnCode(kNetMgrUnknownAddress);
  }
  job.reply.Send();
}

}  // namespace agent
