/*
 * Turns a text file of addresses into a vector in file order. The file is read whole and within
 * its bound first, so the line loop works on memory alone. The first line that breaks a rule ends
 * the work, and the addresses gathered before it are dropped.
 */
#include "fleet_file.h"

#include <cstdio>
#include <sstream>
#include <string_view>

#include "configfile/toml_file.h"

namespace tool {

namespace {

constexpr size_t kMaxFleetSystems = 10000;
constexpr size_t kMaxAddressLength = 255;
constexpr size_t kMaxFleetFileBytes = 1 << 20;

std::string Trimmed(const std::string& line) {
  // The carriage return counts as a blank, so a file with CRLF line ends gives clean addresses.
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<std::vector<std::string>> ReadFleetFile(const char* path, const char* program) {
  const auto fail = [path, program](size_t line, const std::string& why) {
    std::fprintf(stderr, "%s: %s%s: %s\n", program, path,
                 line ? (":" + std::to_string(line)).c_str() : "", why.c_str());
    return std::nullopt;
  };
  // Only a regular file, within the bound: a device or a FIFO in its place
  // is refused, neither read without end nor waited on.
  std::string text;
  if (const auto problem =
          configfile::ReadWhole(path, text, configfile::Writers::Anyone, kMaxFleetFileBytes)) {
    constexpr std::string_view kUnreadable = "cannot be read: ";
    return fail(0, problem->text.starts_with(kUnreadable)
                       ? "cannot read the fleet file: " + problem->text.substr(kUnreadable.size())
                       : "the fleet file " + problem->text);
  }
  std::istringstream file(text);
  std::vector<std::string> addresses;
  std::string line;
  // Skipped lines are counted too, so the number matches the line in the file.
  for (size_t number = 1; std::getline(file, line); ++number) {
    const std::string address = Trimmed(line);
    if (address.empty() || address[0] == '#') continue;
    if (address.size() > kMaxAddressLength) return fail(number, "address longer than 255 bytes");
    // Destinations are handed on as C strings, which would end at a zero byte and could name
    // another system.
    if (address.find('\0') != std::string::npos) return fail(number, "zero byte in the address");
    // Tested before the push: the 10000th address is taken, the 10001st refused.
    if (addresses.size() == kMaxFleetSystems) return fail(number, "more than 10000 systems");
    addresses.push_back(address);
  }
  if (addresses.empty()) return fail(0, "names no system");
  return addresses;
}

}  // namespace tool
