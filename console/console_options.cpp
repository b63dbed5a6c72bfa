/*
 * Turns the command line into checked Options, or into the first reason it cannot be used.
 * Arguments are read from left to right, so a repeated option takes its last value. Rules that
 * involve several options wait until all are read, because --read-only may come after --listen.
 */
#include "console_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace console {

namespace {

// A whole decimal number within [low, high].
std::optional<uint32_t> Number(const std::string& text, uint32_t low, uint32_t high) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // The end pointer catches trailing characters: "80x" parses as 80 but stops at the x. A sign, a
  // space or a number beyond 32 bits fails as well.
  if (text.empty() || error != std::errc() || at != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool IsLoopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  // For IPv6 only ::1 counts. A host name such as "localhost" parses as neither family and so is
  // not loopback.
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, 16) == 0;
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  Options options;
  const auto fail = [](const std::string& why) { return ParsedOptions{std::nullopt, why}; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    if (arg == "--read-only") {
      options.readOnly = true;
      continue;
    }
    const bool takesValue = arg == "--fleet" || arg == "--listen" || arg == "--port" ||
                            arg == "--interval" || arg == "--wait";
    if (!takesValue) return fail("unknown option: " + arg);
    if (i + 1 == args.size()) return fail(arg + " needs a value");
    // The next argument is taken as the value whatever it looks like, even another option's name.
    const std::string& value = args[++i];
    if (arg == "--fleet") {
      options.fleetFile = value;
    } else if (arg == "--listen") {
      // Only the parse result matters; the 16 bytes have room for an address of either family.
      in6_addr any{};
      if (inet_pton(AF_INET, value.c_str(), &any) != 1 &&
          inet_pton(AF_INET6, value.c_str(), &any) != 1) {
        return fail("--listen takes an IPv4 or IPv6 address: " + value);
      }
      options.listen = value;
    } else if (arg == "--port") {
      // Port 0 is allowed: Bind then lets the system choose a free port.
      const auto port = Number(value, 0, 65535);
      if (!port) return fail("--port takes 0 to 65535: " + value);
      options.port = static_cast<uint16_t>(*port);
    } else {
      const auto ms = Number(value, 100, 600000);
      if (!ms) return fail(arg + " takes 100 to 600000 milliseconds: " + value);
      (arg == "--interval" ? options.intervalMs : options.waitMs) = *ms;
    }
  }
  // Help and version need no fleet file, so they leave before the checks below; a malformed
  // argument has already failed by now, even beside --help.
  if (options.help || options.version) return {options, {}};
  if (options.fleetFile.empty()) return fail("--fleet FILE is needed");
  // Actions from another host would need TLS and a login: refused rather
  // than served in the clear.
  if (!IsLoopback(options.listen) && !options.readOnly) {
    return fail("--listen " + options.listen +
                " is not a loopback address: only --read-only may be served there");
  }
  return {options, {}};
}

}  // namespace console
