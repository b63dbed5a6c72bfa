// svcstat: asks for the state of one base, of every base of a system, or of
// every base of every system in a fleet file, and prints one table.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "status_reply.h"
#include "tool.h"

namespace tool {

namespace {

// How long the whole fleet has to answer, unless /WAIT says otherwise.
constexpr uint32_t kFleetWait = 5000;
// Bounds of a fleet file.
constexpr size_t kMaxFleetSystems = 10000;
constexpr size_t kMaxAddressLength = 255;
constexpr std::streamoff kMaxFleetFileBytes = 1 << 20;

// A list request to the read-only node "SvcStat" of one system.
class ListCommand : public messaging::Command {
 public:
  ListCommand(const std::string& address, uint32_t timeout) : Command(kListCommandCode) {
    SetDestination((address + kStatusNodeSuffix).c_str());
    SetTimeout(timeout);
  }
};

// One of many list requests in flight at once: its completion, on whatever
// thread, is counted and wakes the waiting thread. Once counted it is the
// waiter's again: nothing of it is touched after that.
class FleetListCommand final : public ListCommand {
 public:
  FleetListCommand(const std::string& address, uint32_t timeout, std::atomic<size_t>& completed,
                   uint32_t waiter)
      : ListCommand(address, timeout), completed_(completed), waiter_(waiter) {}

  void Completed() override {
    const uint32_t waiter = waiter_;
    completed_.fetch_add(1, std::memory_order_acq_rel);
    platform::PostThreadMessageTo(waiter, messaging::kWakeUpMessage, 0, 0);
  }

 private:
  std::atomic<size_t>& completed_;
  const uint32_t waiter_;
};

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
  const char* text = toolTexts[slot].Text();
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

int Report(const std::vector<StatusRow>& rows) {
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

uint32_t WaitOr(uint32_t fallback) { return toolOptions->Wait().value_or(fallback); }

std::string SystemNameOr(const char* networkAddress) {
  LookupSystemName(*toolOptions);
  return toolOptions->SystemName() != nullptr ? toolOptions->SystemName() : networkAddress;
}

int AskBase(const char* networkAddress, const char* baseName) {
  ToolCommand command(networkAddress, baseName);
  command.SetTimeout(WaitOr(kServiceCommandTimeout));
  const std::string system = SystemNameOr(networkAddress);
  if (toolNode.Send(command) == 0) return Report({NotSentRow(system, baseName)});
  return Report({BaseStatusRow(command, system, baseName)});
}

int AskSystem(const char* networkAddress) {
  ListCommand command(networkAddress, WaitOr(kServiceCommandTimeout));
  const std::string system = SystemNameOr(networkAddress);
  if (toolNode.Send(command) == 0) return Report({NotSentRow(system, {})});
  return Report(ListRows(command, system));
}

std::string Trimmed(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The network addresses of the fleet file: one a line; blank lines and
// lines that begin with '#' are skipped. Nothing, after a line on standard
// error, when the file cannot be read or breaks a bound.
std::optional<std::vector<std::string>> ReadFleetFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const auto fail = [path](size_t line, const std::string& why) {
    std::fprintf(stderr, "svcstat: %s%s: %s\n", path,
                 line ? (":" + std::to_string(line)).c_str() : "", why.c_str());
    return std::nullopt;
  };
  if (!file || !file.seekg(0, std::ios::end) || file.tellg() < 0) {
    return fail(0, "cannot read the fleet file");
  }
  if (file.tellg() > kMaxFleetFileBytes) return fail(0, "larger than 1 MiB");
  file.seekg(0);
  std::vector<std::string> addresses;
  std::string line;
  for (size_t number = 1; std::getline(file, line); ++number) {
    const std::string address = Trimmed(line);
    if (address.empty() || address[0] == '#') continue;
    if (address.size() > kMaxAddressLength) return fail(number, "address longer than 255 bytes");
    if (address.find('\0') != std::string::npos) return fail(number, "zero byte in the address");
    if (addresses.size() == kMaxFleetSystems) return fail(number, "more than 10000 systems");
    addresses.push_back(address);
  }
  if (addresses.empty()) return fail(0, "names no system");
  return addresses;
}

// Every system is asked at once; the answers are collected until each
// request has its reply or its time-out (the library expires it).
int AskFleet(const char* fleetFile) {
  const std::optional<std::vector<std::string>> addresses = ReadFleetFile(fleetFile);
  if (!addresses) return kExitUsage;
  const uint32_t waiter = platform::CurrentThreadId();
  std::atomic<size_t> completed{0};
  size_t posted = 0;
  // One per address, in file order; null where the node did not send.
  std::vector<std::unique_ptr<FleetListCommand>> commands;
  for (const std::string& address : *addresses) {
    auto command =
        std::make_unique<FleetListCommand>(address, WaitOr(kFleetWait), completed, waiter);
    const bool sent = toolNode.Post(command.get(), 0, 0) != 0;
    posted += sent ? 1 : 0;
    commands.push_back(sent ? std::move(command) : nullptr);
  }
  platform::ThreadMessage message;
  while (completed.load(std::memory_order_acquire) < posted) {
    // As in a synchronous send: a wait that ends without its replies ends
    // the process.
    if (platform::GetThreadMessage(message) <= 0) std::exit(kExitUsage);
    platform::TranslateThreadMessage(message);
    platform::DispatchThreadMessage(message);
  }
  std::vector<StatusRow> rows;
  for (size_t i = 0; i < addresses->size(); ++i) {
    const std::string& address = (*addresses)[i];
    if (!commands[i]) {
      rows.push_back(NotSentRow(address, {}));
      continue;
    }
    for (StatusRow& row : ListRows(*commands[i], address)) rows.push_back(std::move(row));
  }
  return Report(rows);
}

}  // namespace

int RunServiceCommand(const char* networkAddress, const char* baseName) {
  if (toolOptions->FleetFile() != nullptr) return AskFleet(toolOptions->FleetFile());
  if (baseName != nullptr) return AskBase(networkAddress, baseName);
  return AskSystem(networkAddress);
}

}  // namespace tool
