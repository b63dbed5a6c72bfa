#include "fleet_file.h"

#include <cstdio>
#include <fstream>

namespace tool {

namespace {

constexpr size_t kMaxFleetSystems = 10000;
constexpr size_t kMaxAddressLength = 255;
constexpr std::streamoff kMaxFleetFileBytes = 1 << 20;

std::string Trimmed(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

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

}  // namespace tool
