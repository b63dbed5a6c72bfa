// svcstat's output: the table, or the lines for programs, and why a row has
// no state.
#include "status_report.h"

#include <algorithm>
#include <cstdio>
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

// Batch: SYSTEM TAB BASE TAB STATE TAB PIDS, one line per row.
void PrintLines(const std::vector<StatusRow>& rows) {
  for (const StatusRow& row : rows) {
    std::printf("%s\t%s\t%s\t%s\n", Escaped(row.system).c_str(), Escaped(row.base).c_str(),
                row.state.c_str(), Pids(row, ',').c_str());
  }
}

// Interactive: a table with a heading and aligned columns.
void PrintTable(const std::vector<StatusRow>& rows) {
  std::vector<std::vector<std::string>> cells = {{"SYSTEM", "BASE", "STATE", "PROCESSES"}};
  for (const StatusRow& row : rows) {
    cells.push_back({Escaped(row.system), row.base.empty() ? "-" : Escaped(row.base), row.state,
                     Pids(row, ' ')});
  }
  size_t widths[3] = {0, 0, 0};
  for (const auto& line : cells) {
    for (size_t i = 0; i < 3; ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  for (const auto& line : cells) {
    std::string text;
    for (size_t i = 0; i < 3; ++i)
      text += line[i] + std::string(widths[i] - line[i].size() + 2, ' ');
    text += line[3];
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
        return IsRunning(row) ? kExitDone : kExitNotRunning;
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
