// "NetMgr": answers which system belongs to a network address. For an
// address of this system it gives this system's name; otherwise it asks the
// "NetMgr" at that address for its own name; failing that, a static table
// from the configuration. The query and its answer: protocol/netmgr.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "messaging/command.h"
#include "messaging/service_node.h"
#include "nodes/admission.h"
#include "platform/work_queue.h"
#include "protocol/netmgr.h"

namespace agent {

using protocol::kMaxNameLength;
using protocol::kNameReplyHeaderSize;
using protocol::kNetMgrBusy;
using protocol::kNetMgrMalformedQuery;
using protocol::kNetMgrNodeName;
using protocol::kNetMgrOwnNameUnknown;
using protocol::kNetMgrUnknownAddress;
using protocol::kNetMgrUnknownCommand;
using protocol::kQueryOwnSystemName;
using protocol::kQuerySystemName;
using protocol::NameSource;

// How long the question to another system's "NetMgr" may take; well below
// the 15 s the tools wait for the whole answer.
inline constexpr uint32_t kDefaultAskTimeoutMs = 3000;
// Questions to other systems queued or in flight, in all and from one source
// (the requesting node's name): they bound the node's memory under a flood,
// and one flooding source leaves places to the others.
inline constexpr size_t kMaxAsksInFlight = 4096;
inline constexpr size_t kMaxAsksPerSource = 256;
// Refusals are summed up in one line per period, not one line each.
inline constexpr std::chrono::seconds kRefusalReportPeriod{10};

struct NetMgrSettings {
  // "TYPE::ADDRESS" → system name. Keys are normalized on load: the type in
  // upper case and, for TCP, the address in lower case.
  std::map<std::string, std::string> staticNames;
};

// What this system is, as far as the messaging library knows.
class LocalSystem {
 public:
  virtual ~LocalSystem() = default;
  virtual std::optional<std::string> Name() const = 0;
  virtual bool IsLocalAddress(const std::string& type, const std::string& address) const = 0;
};

// Through the library's extension entries; a library without them knows no
// local address and no name.
std::shared_ptr<const LocalSystem> LocalSystemFromLibrary();

struct NetMgrOptions {
  const char* nodeName = kNetMgrNodeName;
  // Null: LocalSystemFromLibrary().
  std::shared_ptr<const LocalSystem> localSystem;
  uint32_t askTimeoutMs = kDefaultAskTimeoutMs;
};

namespace netmgr_detail {

// Work handed to the node's own thread, so that neither a library callback
// nor the node's locks are held while it sends.
struct Job {
  // Report: no work came for a while; time to sum up refusals.
  enum class Kind { Ask, Answer, Report } kind = Kind::Ask;
  messaging::DeferredReply reply;  // Ask, Answer: the question asked of us
  std::string source;              // whose place in the admission it holds
  std::string type;
  std::string address;
  std::optional<std::string> askedName;  // Answer: what the other system said
};

// The node's state, constructed before the node registers with the library,
// so that a request arriving at once finds it ready.
class NetMgrState {
 protected:
  explicit NetMgrState(NetMgrSettings settings, NetMgrOptions options);

  std::optional<std::string> StaticName(const std::string& type, const std::string& address) const;
  void ReplaceTable(NetMgrSettings settings);
  void Queue(Job job);
  // Null once the node stops; a Report job when none came for a second.
  std::optional<Job> NextJob();
  void StopJobs();

  const std::string nodeName_;
  const std::shared_ptr<const LocalSystem> local_;
  const uint32_t askTimeoutMs_;
  Admission asks_{kMaxAsksInFlight, kMaxAsksPerSource};

 private:
  mutable std::mutex tableLock_;
  std::map<std::string, std::string> table_;
  platform::WorkQueue<Job> jobs_;
};

}  // namespace netmgr_detail

// Built as messaging::Registered<NetMgrNode>.
class NetMgrNode : private netmgr_detail::NetMgrState, public messaging::ServiceNode {
 public:
  ~NetMgrNode() override;

  // Replaces the static table; thread-safe, answers in progress keep going.
  void Reload(NetMgrSettings settings);

 protected:
  explicit NetMgrNode(NetMgrSettings settings, NetMgrOptions options = {});
  int HandleRequest(messaging::Command& request) override;

 private:
  friend class AskQuery;

  void AnswerNameQuery(messaging::Command& request);
  void AnswerOwnName(messaging::Command& request) const;
  void RunJobs();
  void Ask(netmgr_detail::Job job);
  void Answer(netmgr_detail::Job job);
  void AskDone(netmgr_detail::Job job);
  void ReportRefusals(bool evenIfEarly);

  std::chrono::steady_clock::time_point lastReport_ = std::chrono::steady_clock::now();
  std::thread worker_;
};

}  // namespace agent
