#include "status_reply.h"

#include <array>
#include <cstring>
#include <string_view>

#include "messaging/message_format.h"
#include "tool.h"

namespace tool {

namespace {

namespace wire = messaging::wire;

// The words of the state column.
constexpr std::array<const char*, 4> kStateWords = {"stopped", "running", "partial", "busy"};
constexpr const char* kNotSent = "not-sent";
constexpr const char* kNoAnswer = "no-answer";
constexpr const char* kUnknownBase = "unknown-base";
constexpr const char* kRefused = "refused";
constexpr const char* kBadReply = "bad-reply";
constexpr const char* kTruncated = "truncated";

constexpr uint32_t kUnknownBaseCode = 2;
constexpr uint32_t kMaxNameLength = 255;
constexpr uint32_t kRecordHeaderSize = 8;

std::string_view ParamOf(const messaging::Command& reply, uint32_t index) {
  const auto* bytes = static_cast<const char*>(reply.ReplyParam(index));
  return bytes ? std::string_view(bytes, reply.ReplyParamSize(index)) : std::string_view();
}

const uint8_t* Bytes(std::string_view param) {
  return reinterpret_cast<const uint8_t*>(param.data());
}

// The row of a request that gave no state: its return code says why.
StatusRow FailureRow(uint32_t returnCode, const std::string& system, const std::string& base) {
  const char* state = returnCode >= messaging::kReturnLayerFailure      ? kNoAnswer
                      : returnCode == kUnknownBaseCode && !base.empty() ? kUnknownBase
                                                                        : kRefused;
  return {system, base, state, {}, returnCode};
}

// Process ids: whole 32-bit values only.
bool ReadPids(std::string_view bytes, std::vector<uint32_t>& pids) {
  if (bytes.size() % 4 != 0) return false;
  for (size_t at = 0; at < bytes.size(); at += 4) pids.push_back(wire::Read32(Bytes(bytes), at));
  return true;
}

// One list record: state, count, ids, then a name of 1 to 255 bytes without
// a zero byte. False when it is not exactly that.
bool ReadRecord(std::string_view record, StatusRow& row) {
  if (record.size() < kRecordHeaderSize) return false;
  const uint32_t state = wire::Read32(Bytes(record), 0);
  const uint32_t count = wire::Read32(Bytes(record), 4);
  if (state >= kStateWords.size() || count > (record.size() - kRecordHeaderSize) / 4) return false;
  const size_t nameAt = kRecordHeaderSize + size_t{4} * count;
  const std::string_view name = record.substr(nameAt);
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != name.npos) return false;
  row.state = kStateWords[state];
  row.base = std::string(name);
  return ReadPids(record.substr(kRecordHeaderSize, nameAt - kRecordHeaderSize), row.pids);
}

}  // namespace

StatusRow NotSentRow(const std::string& system, const std::string& base) {
  return {system, base, kNotSent, {}};
}

StatusRow BaseStatusRow(const messaging::Command& reply, const std::string& system,
                        const std::string& base) {
  if (reply.ReturnCode() != 0) return FailureRow(reply.ReturnCode(), system, base);
  StatusRow row{system, base, kBadReply, {}};
  const std::string_view state = ParamOf(reply, 0);
  if (reply.ReplyCount() != 2 || state.size() != 4) return row;
  const uint32_t code = wire::Read32(Bytes(state), 0);
  // "busy" belongs to lists only.
  if (code >= kStateWords.size() - 1 || !ReadPids(ParamOf(reply, 1), row.pids)) {
    row.pids.clear();
    return row;
  }
  row.state = kStateWords[code];
  return row;
}

std::vector<StatusRow> ListRows(const messaging::Command& reply, const std::string& system) {
  if (reply.ReturnCode() != 0) return {FailureRow(reply.ReturnCode(), system, {})};
  const std::string_view header = ParamOf(reply, 0);
  if (reply.ReplyCount() == 0 || header.size() < 4 || header.size() > 4 + kMaxNameLength ||
      header.find('\0', 4) != header.npos) {
    return {{system, {}, kBadReply, {}}};
  }
  const uint32_t total = wire::Read32(Bytes(header), 0);
  const std::string named = header.size() > 4 ? std::string(header.substr(4)) : system;
  const uint32_t listed = reply.ReplyCount() - 1;
  if (listed > total) return {{named, {}, kBadReply, {}}};
  std::vector<StatusRow> rows;
  for (uint32_t i = 1; i <= listed; ++i) {
    StatusRow row{named, {}, {}, {}};
    if (!ReadRecord(ParamOf(reply, i), row)) return {{named, {}, kBadReply, {}}};
    rows.push_back(std::move(row));
  }
  if (listed < total) {
    rows.push_back({named, "+" + std::to_string(total - listed), kTruncated, {}});
  }
  return rows;
}

RowKind KindOf(const StatusRow& row) {
  if (row.state == kNotSent) return RowKind::NotSent;
  if (row.state == kNoAnswer) return RowKind::NoAnswer;
  if (row.state == kUnknownBase || row.state == kRefused) return RowKind::Refused;
  if (row.state == kBadReply || row.state == kTruncated) return RowKind::BadReply;
  return RowKind::Reported;
}

int ExitCodeOf(const std::vector<StatusRow>& rows) {
  const auto exitCodeOf = [](const StatusRow& row) {
    switch (KindOf(row)) {
      case RowKind::NotSent:
        return kExitNotSent;
      case RowKind::NoAnswer:
        return kExitLayerFailure;
      case RowKind::Refused:
      case RowKind::BadReply:
        return kExitRefused;
      default:
        return row.state == kStateWords[1] ? kExitDone : kExitNotRunning;
    }
  };
  // The worst first: of the codes the rows give, the first in this order wins.
  const auto rank = [](int exitCode) {
    constexpr int kWorstFirst[] = {kExitNotSent, kExitLayerFailure, kExitRefused, kExitNotRunning};
    for (int i = 0; i < 4; ++i) {
      if (kWorstFirst[i] == exitCode) return 4 - i;
    }
    return 0;
  };
  int code = kExitDone;
  for (const StatusRow& row : rows) {
    const int rowCode = exitCodeOf(row);
    if (rank(rowCode) > rank(code)) code = rowCode;
  }
  return code;
}

}  // namespace tool
