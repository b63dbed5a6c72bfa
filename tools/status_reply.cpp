/*
 * Turns replies into table rows. A nonzero return code is settled first and gives a failure row;
 * otherwise the request's own code selects the plain or the detailed decoder, and a form that does
 * not fit gives a bad-reply row. The state word is all that marks a row's kind: KindOf reads it
 * back, and the tests for running and failed bases build on that.
 */
#include "status_reply.h"

#include <array>
#include <iterator>
#include <optional>
#include <string_view>

#include "protocol/svcmgr.h"

namespace tool {

namespace {

// The words of the state column, by state code.
constexpr std::array<const char*, 4> kStateWords = {"stopped", "running", "partial", "busy"};
// A decoded state indexes this table directly, so it needs a word for each code up to busy, the
// last.
static_assert(kStateWords.size() == protocol::kStatusBusy + 1);
// By phase and wanted code.
constexpr const char* kPhaseWords[] = {"-",        "stopped",    "running",
                                       "starting", "restarting", "failed"};
static_assert(std::size(kPhaseWords) == protocol::kPhaseFailed + 1);
constexpr const char* kWantedWords[] = {"-", "stopped", "running"};
static_assert(std::size(kWantedWords) == protocol::kWantedRunning + 1);
// These words also serve as marks that KindOf compares, so none may equal a word of the state
// table.
constexpr const char* kNotSent = "not-sent";
constexpr const char* kNoAnswer = "no-answer";
constexpr const char* kUnknownBase = "unknown-base";
constexpr const char* kRefused = "refused";
constexpr const char* kBadReply = "bad-reply";
constexpr const char* kTruncated = "truncated";

std::string_view ParamOf(const messaging::Command& reply, uint32_t index) {
  const auto* bytes = static_cast<const char*>(reply.ReplyParam(index));
  // The view borrows the reply's bytes and is valid no longer than they are; a null parameter
  // reads as empty.
  return bytes ? std::string_view(bytes, reply.ReplyParamSize(index)) : std::string_view();
}

// The row of a request that gave no state: its return code says why.
StatusRow FailureRow(uint32_t returnCode, const std::string& system, const std::string& base) {
  // Codes from the layer's threshold up mean that no answer came. Below it the remote side
  // refused, and the base is called unknown only if one was asked for: the same code on a list
  // request, whose base is empty, reads as refused.
  const char* state = returnCode >= messaging::kReturnLayerFailure                  ? kNoAnswer
                      : returnCode == protocol::kReturnUnknownBase && !base.empty() ? kUnknownBase
                                                                                    : kRefused;
  return {system, base, state, {}, returnCode};
}

}  // namespace

StatusRow NotSentRow(const std::string& system, const std::string& base) {
  return {system, base, kNotSent, {}};
}

StatusRow BaseStatusRow(const messaging::Command& reply, const std::string& system,
                        const std::string& base) {
  if (reply.ReturnCode() != 0) return FailureRow(reply.ReturnCode(), system, base);
  const bool detailed = reply.Code() == protocol::kCommandStatusDetail;
  // The count must match exactly, which also keeps the parameter indexes below in range.
  if (reply.ReplyCount() != (detailed ? 3u : 2u)) return {system, base, kBadReply, {}};
  std::optional<protocol::BaseReport> report =
      detailed ? protocol::DecodeStatusDetailReply(ParamOf(reply, 0), ParamOf(reply, 1),
                                                   ParamOf(reply, 2))
               : protocol::DecodeStatusReply(ParamOf(reply, 0), ParamOf(reply, 1));
  if (!report) return {system, base, kBadReply, {}};
  return {system,
          base,
          kStateWords[report->state],
          std::move(report->pids),
          0,
          std::move(report->detail)};
}

std::vector<StatusRow> ListRows(const messaging::Command& reply, const std::string& system) {
  if (reply.ReturnCode() != 0) return {FailureRow(reply.ReturnCode(), system, {})};
  const std::optional<protocol::ListHeader> header =
      reply.ReplyCount() != 0 ? protocol::DecodeListHeader(ParamOf(reply, 0)) : std::nullopt;
  if (!header) return {{system, {}, kBadReply, {}}};
  // The name the system gives itself goes before the one it was asked by; failures found before
  // this point can only use the latter.
  const std::string named = header->systemName.empty() ? system : header->systemName;
  // Parameter 0 is the header and the rest are records. A decoded header proves the count is at
  // least 1, so this cannot wrap.
  const uint32_t listed = reply.ReplyCount() - 1;
  // More records than announced make the reply bad; fewer are reported as a cut list after the
  // loop.
  if (listed > header->baseCount) return {{named, {}, kBadReply, {}}};
  const bool detailed = reply.Code() == protocol::kCommandListDetail;
  std::vector<StatusRow> rows;
  for (uint32_t i = 1; i <= listed; ++i) {
    std::optional<protocol::ListRecord> record =
        detailed ? protocol::DecodeListDetailRecord(ParamOf(reply, i))
                 : protocol::DecodeListRecord(ParamOf(reply, i));
    // One bad record discards the rows already decoded, so a damaged reply never shows as a
    // partial list.
    if (!record) return {{named, {}, kBadReply, {}}};
    rows.push_back({named, std::move(record->name), kStateWords[record->report.state],
                    std::move(record->report.pids), 0, std::move(record->report.detail)});
  }
  // With 12 bases announced and 9 records sent, the nine rows are followed by one with base "+3"
  // and state "truncated".
  if (listed < header->baseCount) {
    rows.push_back({named, "+" + std::to_string(header->baseCount - listed), kTruncated, {}});
  }
  return rows;
}

bool IsRunning(const StatusRow& row) {
  // A base that is partial or busy does not count as running.
  return KindOf(row) == RowKind::Reported && row.state == kStateWords[protocol::kStatusRunning];
}

const char* PhaseWord(uint32_t phase) {
  // A phase beyond the table gets the same "-" as phase 0, so an unexpected number cannot read
  // past the end.
  return phase < std::size(kPhaseWords) ? kPhaseWords[phase] : "-";
}

const char* WantedWord(uint32_t wanted) {
  return wanted < std::size(kWantedWords) ? kWantedWords[wanted] : "-";
}

std::string LastExitText(const protocol::BaseDetail& detail) {
  if (detail.exitKind == protocol::kExitNone) return {};
  // Any kind other than none or signal is written as an exit: status 3 at time 1000 with result
  // "failed" gives "exit:3@1000/failed".
  std::string text = (detail.exitKind == protocol::kExitSignal ? "signal:" : "exit:") +
                     std::to_string(detail.exitCode) + "@" + std::to_string(detail.exitWhen);
  if (!detail.exitResult.empty()) text += "/" + detail.exitResult;
  return text;
}

bool IsFailed(const StatusRow& row) {
  return KindOf(row) == RowKind::Reported && row.detail &&
         row.detail->phase == protocol::kPhaseFailed;
}

bool AskedTooNew(const messaging::Command& reply) {
  // Only the detailed codes qualify, so a plain request refused as unknown becomes a failure row
  // and is not asked again.
  return (reply.Code() == protocol::kCommandStatusDetail ||
          reply.Code() == protocol::kCommandListDetail) &&
         reply.ReturnCode() == protocol::kReturnUnknownCommand;
}

RowKind KindOf(const StatusRow& row) {
  if (row.state == kNotSent) return RowKind::NotSent;
  if (row.state == kNoAnswer) return RowKind::NoAnswer;
  if (row.state == kUnknownBase || row.state == kRefused) return RowKind::Refused;
  if (row.state == kBadReply || row.state == kTruncated) return RowKind::BadReply;
  // Whatever is not a failure word counts as reported, so a new failure word must be added above
  // or its rows would pass as states.
  return RowKind::Reported;
}

}  // namespace tool
