// svcstat's output: the table, or the lines for programs, and why a row has
// no state.
#include "status_report.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "tool.h"

namespace tool {

namespace {

// Bytes that would break a line or a field (control characters, DEL) and
// the backslash are written as \xHH.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Pids(const StatusRow& row, char separator) {
  std::string text;
  for (const uint32_t pid : row.pids) {
    if (!text.empty()) text += separator;
    text += std::to_string(pid);
  }
  return text;
}

// The detail's fields, "-" each where the agent did not tell: phase, since
// (seconds since the epoch), restarts in the window, last exit
// (exit:STATUS@WHEN or signal:SIGNAL@WHEN, then /RESULT for a unit), wanted.
std::vector<std::string> DetailFields(const StatusRow& row) {
  if (!row.detail) return {"-", "-", "-", "-", "-"};
  const protocol::BaseDetail& detail = *row.detail;
  const std::string exit = LastExitText(detail);
  return {PhaseWord(detail.phase), detail.since != 0 ? std::to_string(detail.since) : "-",
          std::to_string(detail.restarts), exit.empty() ? "-" : Escaped(exit),
          WantedWord(detail.wanted)};
}

// Batch: SYSTEM TAB BASE TAB STATE TAB PIDS, then TAB PHASE TAB SINCE TAB
// RESTARTS TAB LAST-EXIT TAB WANTED, one line per row.
void PrintLines(const std::vector<StatusRow>& rows) {
  for (const StatusRow& row : rows) {
    std::string line =
        Escaped(row.system) + "\t" + Escaped(row.base) + "\t" + row.state + "\t" + Pids(row, ',');
    for (const std::string& field : DetailFields(row)) line += "\t" + field;
    std::printf("%s\n", line.c_str());
  }
}

// Interactive: a table with a heading and aligned columns, the processes last.
void PrintTable(const std::vector<StatusRow>& rows) {
  std::vector<std::vector<std::string>> cells = {{"SYSTEM", "BASE", "STATE", "PHASE", "SINCE",
                                                  "RESTARTS", "LAST-EXIT", "WANTED", "PROCESSES"}};
  for (const StatusRow& row : rows) {
    std::vector<std::string> line = {Escaped(row.system),
                                     row.base.empty() ? "-" : Escaped(row.base), row.state};
    for (std::string& field : DetailFields(row)) line.push_back(std::move(field));
    line.push_back(Pids(row, ' '));
    cells.push_back(std::move(line));
  }
  constexpr size_t kAligned = 8;
  size_t widths[kAligned] = {};
  for (const auto& line : cells) {
    for (size_t i = 0; i < kAligned; ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  for (const auto& line : cells) {
    std::string text;
    for (size_t i = 0; i < kAligned; ++i)
      text += line[i] + std::string(widths[i] - line[i].size() + 2, ' ');
    text += line[kAligned];
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::printf("%s\n", text.c_str());
  }
}

const char* TextOf(TextSlot slot) {
  const char* text = ToolText(slot).Text();
  return text != nullptr ? text : "";
}

// Below the table, on standard error: why a row has no state.
void Explain(const StatusRow& row) {
  const std::string about = row.base.empty() ? "every base" : Escaped(row.base);
  const std::string system = Escaped(row.system);
  char text[512];
  switch (KindOf(row)) {
    case RowKind::NotSent:
      std::snprintf(text, sizeof text, TextOf(kNotSentText), system.c_str());
      break;
    case RowKind::NoAnswer:
      std::snprintf(text, sizeof text, TextOf(kLayerFailureText), about.c_str(), system.c_str(),
                    static_cast<unsigned long>(row.returnCode));
      break;
    case RowKind::Refused:
      std::snprintf(text, sizeof text, TextOf(kRefusedText), about.c_str(), system.c_str(),
                    static_cast<unsigned long>(row.returnCode));
      break;
    case RowKind::BadReply:
      std::snprintf(text, sizeof text, TextOf(kDoneText), about.c_str(), system.c_str());
      break;
    default:
      return;
  }
  std::fprintf(stderr, "%s\n", text);
}

}  // namespace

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
        return IsRunning(row) ? kExitDone : IsFailed(row) ? kExitFailed : kExitNotRunning;
    }
  };
  // The worst first: of the codes the rows give, the first in this order wins.
  const auto rank = [](int exitCode) {
    constexpr int kWorstFirst[] = {kExitNotSent, kExitLayerFailure, kExitRefused, kExitFailed,
                                   kExitNotRunning};
    constexpr int kRanked = static_cast<int>(std::size(kWorstFirst));
    for (int i = 0; i < kRanked; ++i) {
      if (kWorstFirst[i] == exitCode) return kRanked - i;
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

int ReportRows(const std::vector<StatusRow>& rows) {
  if (toolOptions->BatchMode()) {
    PrintLines(rows);
  } else {
    PrintTable(rows);
    std::fflush(stdout);
    for (const StatusRow& row : rows) Explain(row);
  }
  std::fflush(stdout);
  return ExitCodeOf(rows);
}

}  // namespace tool
