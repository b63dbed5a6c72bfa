// What "SvcMgr" understands: its command codes, the return codes of its
// replies and the layout of the status and list replies.
//
// Request parameter 0 is the base name (1 to kMaxBaseNameLength bytes) and
// one zero byte, and it is the only parameter; the list has none.
//
// Reply parameter 0 of a start or stop, when there is something to say: a
// short text (at most kMaxNoteLength bytes, no zero byte, no control
// character) with the reason of a failure, or kNoteAlreadyRunning /
// kNoteAlreadyStopped for a success that changed nothing. Peers that do not
// know it ignore it.
//
// Status reply. Parameter 0: the state as a 32-bit little-endian value
// (kStatusStopped, kStatusRunning or kStatusPartial). Parameter 1: the
// process ids, each 32-bit little-endian.
//
// List reply. Parameter 0: the number of configured bases (32-bit
// little-endian), then this system's name (no zero byte; empty when the
// messaging library does not tell it). Parameters 1 to n, one per base in
// name order: state (kStatusBusy too), process id count c, c process ids
// (each 32-bit little-endian), then the base name (1 to 255 bytes, no zero
// byte). Records stop before the reply would pass kMaxListReplyBytes, so that
// it always fits a message; the count in parameter 0 then tells how many were
// left out.
//
// Detailed status and list (kCommandStatusDetail, kCommandListDetail): the
// same replies, where a status reply has a parameter 2, the base's detail
// record, and each list record begins with its base's detail record before
// the fields above. Detail record, integers little-endian: phase (32),
// wanted state (32), restarts in the current window (32), since (64, seconds
// since the epoch, 0 unknown), last exit kind (32: kExitNone, kExitCode or
// kExitSignal), its status or signal (32, signed), when (64), then the
// length r (32, at most kMaxExitResultLength) and r bytes of the unit's
// result (no zero byte, no control character). An agent that does not know
// these codes answers kReturnUnknownCommand; the tools then ask again with
// kCommandStatus or kCommandList, whose replies stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/message_format.h"

namespace protocol {

inline constexpr const char* kSvcMgrNodeName = "SvcMgr";
// The same bases, read only: status and list, never a start or stop, so that
// the server's permissions can let observers ask without letting them act.
inline constexpr const char* kSvcStatNodeName = "SvcStat";
// The nodes the tools send from: svcdown, svcup and svcstat.
inline constexpr const char* kSvcDownToolNodeName = "SvcDownBatch";
inline constexpr const char* kSvcUpToolNodeName = "SvcUpBatch";
inline constexpr const char* kSvcStatToolNodeName = "SvcStatBatch";

// How long the tools wait for the reply to a start, stop, status or list
// unless a station's [timeouts] give longer: a command still running on the
// agent then is reported to them as failed.
inline constexpr uint32_t kToolsReplyWaitMs = 10000;

// Command codes.
inline constexpr uint32_t kCommandStart = 0x101;
inline constexpr uint32_t kCommandStop = 0x102;
inline constexpr uint32_t kCommandStatus = 0x103;
// Every base of this system with its state; no request parameter.
inline constexpr uint32_t kCommandList = 0x105;
// The same as status and list, each base with its detail record.
inline constexpr uint32_t kCommandStatusDetail = 0x106;
inline constexpr uint32_t kCommandListDetail = 0x107;

// Return codes. All lie below the messaging layer's own range
// (WTLIPC_RC_LAYER_FAILURE).
inline constexpr uint32_t kReturnDone = 0;
inline constexpr uint32_t kReturnMalformed = 1;
inline constexpr uint32_t kReturnUnknownBase = 2;
inline constexpr uint32_t kReturnStartFailed = 3;
inline constexpr uint32_t kReturnStopFailed = 4;
// The system refused the agent a signal, a change of user or a bus call.
inline constexpr uint32_t kReturnNotPermitted = 5;
inline constexpr uint32_t kReturnUnknownCommand = 6;
// Too many commands wait for this base already.
inline constexpr uint32_t kReturnBusy = 7;
// Its sender had stopped waiting before the command's turn came: not carried
// out, so that a command reported as timed out never happens later.
inline constexpr uint32_t kReturnExpired = 8;
// Not signed by a key the system knows, or a signature that does not hold.
inline constexpr uint32_t kReturnNotAuthenticated = 9;
// Signed by a known key whose name no rule allows this command on this base.
inline constexpr uint32_t kReturnNotAllowed = 10;

// What a return code of "SvcMgr" means, in a few words; null for a code it
// does not give.
inline const char* ReturnCodeText(uint32_t code) {
  static constexpr const char* kTexts[] = {
      "done",        "malformed request", "unknown base",    "start failed",
      "stop failed", "not permitted",     "unknown command", "busy",
      "expired",     "not authenticated", "not allowed",
  };
  return code < std::size(kTexts) ? kTexts[code] : nullptr;
}

inline constexpr size_t kMaxNoteLength = 200;
inline constexpr const char* kNoteAlreadyRunning = "already running";
inline constexpr const char* kNoteAlreadyStopped = "already stopped";

// A note as it travels and as it is shown: cut to kMaxNoteLength bytes,
// control characters as spaces.
inline std::string BoundedNote(std::string_view text) {
  std::string note(text.substr(0, kMaxNoteLength));
  for (char& c : note) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return note;
}

// A base name is 1 to 255 bytes; parameter 0 carries it and one zero byte.
inline constexpr uint32_t kMaxBaseNameLength = 255;
// The system name in a list reply's parameter 0.
inline constexpr uint32_t kMaxSystemNameLength = 255;

// Base states.
inline constexpr uint32_t kStatusStopped = 0;
inline constexpr uint32_t kStatusRunning = 1;
inline constexpr uint32_t kStatusPartial = 2;
// In a list only: the base's queue was full, its state was not asked.
inline constexpr uint32_t kStatusBusy = 3;

inline constexpr uint32_t kListRecordHeaderSize = 8;
inline constexpr size_t kMaxListReplyBytes = 256 * 1024;

// Phases of a base in a detail record: what the agent does with it now.
inline constexpr uint32_t kPhaseUnknown = 0;
inline constexpr uint32_t kPhaseStopped = 1;
inline constexpr uint32_t kPhaseRunning = 2;
inline constexpr uint32_t kPhaseStarting = 3;
inline constexpr uint32_t kPhaseRestarting = 4;
inline constexpr uint32_t kPhaseFailed = 5;
// Wanted states.
inline constexpr uint32_t kWantedUnknown = 0;
inline constexpr uint32_t kWantedStopped = 1;
inline constexpr uint32_t kWantedRunning = 2;
// How the last process ended.
inline constexpr uint32_t kExitNone = 0;
inline constexpr uint32_t kExitCode = 1;
inline constexpr uint32_t kExitSignal = 2;

inline constexpr uint32_t kDetailFixedSize = 40;
inline constexpr uint32_t kMaxExitResultLength = 64;

// What a detail record says about one base.
struct BaseDetail {
  uint32_t phase = kPhaseUnknown;
  uint32_t wanted = kWantedUnknown;
  uint32_t restarts = 0;
  int64_t since = 0;
  uint32_t exitKind = kExitNone;
  int32_t exitCode = 0;
  int64_t exitWhen = 0;
  std::string exitResult{};  // the systemd unit's result; empty for a process
};

// What a status reply or a list record says about one base; the detail only
// from the detailed requests.
struct BaseReport {
  uint32_t state = kStatusStopped;
  std::vector<uint32_t> pids;
  std::optional<BaseDetail> detail{};
};

namespace detail {

inline void AppendLe32(std::string& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
}

inline uint32_t Le32At(std::string_view bytes, size_t at) {
  return messaging::wire::Read32(bytes.data(), at);
}

inline void AppendLe64(std::string& bytes, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  AppendLe32(bytes, static_cast<uint32_t>(bits));
  AppendLe32(bytes, static_cast<uint32_t>(bits >> 32));
}

inline int64_t Le64At(std::string_view bytes, size_t at) {
  return static_cast<int64_t>(uint64_t{Le32At(bytes, at)} | uint64_t{Le32At(bytes, at + 4)} << 32);
}

// Process ids: whole 32-bit values only.
inline bool ReadPids(std::string_view bytes, std::vector<uint32_t>& pids) {
  if (bytes.size() % 4 != 0) return false;
  for (size_t at = 0; at < bytes.size(); at += 4) pids.push_back(Le32At(bytes, at));
  return true;
}

}  // namespace detail

// Status reply parameter 0.
inline std::string EncodeState(uint32_t state) {
  std::string bytes;
  detail::AppendLe32(bytes, state);
  return bytes;
}

// Status reply parameter 1 (a process id is sent as its low 32 bits).
template <typename Pid>
std::string EncodePids(const std::vector<Pid>& pids) {
  std::string bytes;
  for (const Pid pid : pids) detail::AppendLe32(bytes, static_cast<uint32_t>(pid));
  return bytes;
}

// A status reply's two parameters; nothing unless the state is one a status
// gives ("busy" belongs to lists only) and the ids are whole values.
inline std::optional<BaseReport> DecodeStatusReply(std::string_view state, std::string_view pids) {
  if (state.size() != 4) return std::nullopt;
  BaseReport report{detail::Le32At(state, 0), {}};
  if (report.state >= kStatusBusy || !detail::ReadPids(pids, report.pids)) return std::nullopt;
  return report;
}

// A unit's result as it travels: cut to its bound, control characters and
// zero bytes as spaces.
inline std::string BoundedResult(std::string_view text) {
  std::string result(text.substr(0, kMaxExitResultLength));
  for (char& c : result) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return result;
}

// A detail record (a status reply's parameter 2, or a detailed list record's
// beginning).
inline std::string EncodeDetail(const BaseDetail& detail) {
  std::string bytes;
  detail::AppendLe32(bytes, detail.phase);
  detail::AppendLe32(bytes, detail.wanted);
  detail::AppendLe32(bytes, detail.restarts);
  detail::AppendLe64(bytes, detail.since);
  detail::AppendLe32(bytes, detail.exitKind);
  detail::AppendLe32(bytes, static_cast<uint32_t>(detail.exitCode));
  detail::AppendLe64(bytes, detail.exitWhen);
  const std::string result = BoundedResult(detail.exitResult);
  detail::AppendLe32(bytes, static_cast<uint32_t>(result.size()));
  bytes += result;
  return bytes;
}

// The detail record at the start of `bytes`, and how many bytes it took;
// nothing when a value is out of its range or the record does not fit.
inline std::optional<BaseDetail> DecodeDetail(std::string_view bytes, size_t& used) {
  if (bytes.size() < kDetailFixedSize) return std::nullopt;
  BaseDetail decoded;
  decoded.phase = detail::Le32At(bytes, 0);
  decoded.wanted = detail::Le32At(bytes, 4);
  decoded.restarts = detail::Le32At(bytes, 8);
  decoded.since = detail::Le64At(bytes, 12);
  decoded.exitKind = detail::Le32At(bytes, 20);
  decoded.exitCode = static_cast<int32_t>(detail::Le32At(bytes, 24));
  decoded.exitWhen = detail::Le64At(bytes, 28);
  const uint32_t resultLength = detail::Le32At(bytes, 36);
  if (decoded.phase > kPhaseFailed || decoded.wanted > kWantedRunning ||
      decoded.exitKind > kExitSignal || resultLength > kMaxExitResultLength ||
      resultLength > bytes.size() - kDetailFixedSize) {
    return std::nullopt;
  }
  decoded.exitResult = std::string(bytes.substr(kDetailFixedSize, resultLength));
  if (BoundedResult(decoded.exitResult) != decoded.exitResult) return std::nullopt;
  used = kDetailFixedSize + resultLength;
  return decoded;
}

// A detailed status reply's three parameters: the status reply's two and a
// detail record that fills parameter 2 exactly.
inline std::optional<BaseReport> DecodeStatusDetailReply(std::string_view state,
                                                         std::string_view pids,
                                                         std::string_view detail) {
  std::optional<BaseReport> report = DecodeStatusReply(state, pids);
  size_t used = 0;
  if (report) report->detail = DecodeDetail(detail, used);
  if (!report || !report->detail || used != detail.size()) return std::nullopt;
  return report;
}

// List reply parameter 0.
inline std::string EncodeListHeader(uint32_t baseCount, std::string_view systemName) {
  std::string bytes;
  detail::AppendLe32(bytes, baseCount);
  bytes += systemName;
  return bytes;
}

struct ListHeader {
  uint32_t baseCount = 0;
  std::string systemName;  // empty when the system did not tell it
};

inline std::optional<ListHeader> DecodeListHeader(std::string_view param) {
  if (param.size() < 4 || param.size() > 4 + kMaxSystemNameLength ||
      param.find('\0', 4) != param.npos) {
    return std::nullopt;
  }
  return ListHeader{detail::Le32At(param, 0), std::string(param.substr(4))};
}

template <typename Pid>
std::string EncodeListRecord(uint32_t state, const std::vector<Pid>& pids, std::string_view name) {
  std::string bytes;
  detail::AppendLe32(bytes, state);
  detail::AppendLe32(bytes, static_cast<uint32_t>(pids.size()));
  bytes += EncodePids(pids);
  bytes += name;
  return bytes;
}

struct ListRecord {
  BaseReport report;
  std::string name;
};

// A detailed list record: the detail record, then a list record.
template <typename Pid>
std::string EncodeListDetailRecord(const BaseDetail& detail, uint32_t state,
                                   const std::vector<Pid>& pids, std::string_view name) {
  return EncodeDetail(detail) + EncodeListRecord(state, pids, name);
}

// One list record: state, count, ids, then a name of 1 to 255 bytes without
// a zero byte. Nothing when it is not exactly that.
inline std::optional<ListRecord> DecodeListRecord(std::string_view record) {
  if (record.size() < kListRecordHeaderSize) return std::nullopt;
  const uint32_t state = detail::Le32At(record, 0);
  const uint32_t count = detail::Le32At(record, 4);
  if (state > kStatusBusy || count > (record.size() - kListRecordHeaderSize) / 4) {
    return std::nullopt;
  }
  const size_t nameAt = kListRecordHeaderSize + size_t{4} * count;
  const std::string_view name = record.substr(nameAt);
  if (name.empty() || name.size() > kMaxBaseNameLength || name.find('\0') != name.npos) {
    return std::nullopt;
  }
  ListRecord decoded{{state, {}}, std::string(name)};
  detail::ReadPids(record.substr(kListRecordHeaderSize, nameAt - kListRecordHeaderSize),
                   decoded.report.pids);
  return decoded;
}

// A detailed list record; nothing when either of its parts is not exactly
// what it should be.
inline std::optional<ListRecord> DecodeListDetailRecord(std::string_view record) {
  size_t used = 0;
  std::optional<BaseDetail> detail = DecodeDetail(record, used);
  if (!detail) return std::nullopt;
  std::optional<ListRecord> decoded = DecodeListRecord(record.substr(used));
  if (decoded) decoded->report.detail = std::move(detail);
  return decoded;
}

}  // namespace protocol
