// talven-console's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace console {

struct Options {
  std::string fleetFile;
  std::string listen = "127.0.0.1";
  uint16_t port = 8370;
  bool readOnly = false;
  // Between two refreshes of the whole fleet, and how long one may take.
  uint32_t intervalMs = 2000;
  uint32_t waitMs = 5000;
  bool help = false;
  bool version = false;
};

// The options, or the reason the command line cannot be used.
struct ParsedOptions {
  std::optional<Options> options;
  std::string error;
};

ParsedOptions ParseOptions(const std::vector<std::string>& args);

// Whether `address` is one this host's loopback interface alone answers on.
bool IsLoopback(const std::string& address);

}  // namespace console
