// The one reading of a server's URL, for the log and for the check of where
// a password goes: scheme://[user[:password]@]host[:port]. A password may
// hold any character, '/' and '@' too; a host holds no '@', so the user
// part ends at the last '@'.
#pragma once

#include <string_view>

namespace wtlipc_nats {

struct ServerUrl {
  std::string_view scheme;   // "nats://", "tls://"; empty when none is written
  bool credentials = false;  // a user (and password) written into the URL
  std::string_view server;   // what follows: host[:port] and anything after it
};

inline ServerUrl SplitServerUrl(std::string_view url) {
  ServerUrl out;
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  out.scheme = url.substr(0, start);
  out.server = url.substr(start);
  const size_t at = out.server.rfind('@');
  if (at != std::string_view::npos) {
    out.credentials = true;
    out.server.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace wtlipc_nats
