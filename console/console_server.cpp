#include "console_server.h"

#include <httplib.h>
#include <sodium.h>

#include <array>
#include <cstdio>

#include "actions.h"
#include "page_assets.h"
#include "protocol/svcmgr.h"
#include "signing/signing.h"

namespace console {

using nlohmann::json;

namespace {

constexpr const char* kTokenHeader = "X-Console-Token";
// A request body larger than this is refused unread.
constexpr size_t kMaxBody = 64 * 1024;
// The most bases one action may name.
constexpr size_t kMaxTargets = 1000;

// Everything the program serves: no asset from anywhere else, no framing,
// no referrer that would carry the token away.
void SetCommonHeaders(httplib::Response& response) {
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; "
                      "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                      "frame-ancestors 'none'");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Cache-Control", "no-store");
}

// The fleet's names and the agents' notes come off the network: bytes that
// are not UTF-8 are replaced rather than refused when the answer is written.
void SendJson(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                       "application/json");
}

void SendError(httplib::Response& response, int status, const std::string& why) {
  SendJson(response, status, json{{"error", why}});
}

// A base name as the agents take it: 1 to 255 bytes, no zero byte.
bool IsBaseName(const std::string& name) {
  return !name.empty() && name.size() <= protocol::kMaxBaseNameLength &&
         name.find('\0') == std::string::npos;
}

// The action's body: {"action": "stop", "targets": [{"address": A, "base":
// B}, ...], "reason": "..."}; empty `why` when it is usable.
struct ActionRequest {
  Action action = Action::Stop;
  std::vector<Target> targets;
  std::string reason;
  std::string why;
};

ActionRequest ReadActionRequest(const std::string& body, const FleetView& view) {
  ActionRequest request;
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    request.why = "the body is not a JSON object";
    return request;
  }
  const auto text = [&](const json& object, const char* key) -> std::optional<std::string> {
    const auto at = object.find(key);
    if (at == object.end() || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
  };
  const std::optional<std::string> action = text(parsed, "action");
  if (!action || !ActionNamed(*action, request.action)) {
    request.why = "\"action\" must be \"stop\", \"start\" or \"restart\"";
    return request;
  }
  if (parsed.contains("reason")) {
    const std::optional<std::string> reason = text(parsed, "reason");
    if (!reason) {
      request.why = "\"reason\" must be text";
      return request;
    }
    request.reason = protocol::BoundedNote(*reason);
  }
  const auto targets = parsed.find("targets");
  if (targets == parsed.end() || !targets->is_array() || targets->empty() ||
      targets->size() > kMaxTargets) {
    request.why = "\"targets\" must list 1 to " + std::to_string(kMaxTargets) + " bases";
    return request;
  }
  for (const json& target : *targets) {
    const std::optional<std::string> address =
        target.is_object() ? text(target, "address") : std::nullopt;
    const std::optional<std::string> base =
        target.is_object() ? text(target, "base") : std::nullopt;
    if (!address || !base || !IsBaseName(*base)) {
      request.why = "each target needs an \"address\" and a \"base\" of 1 to 255 bytes";
      return request;
    }
    // Only the fleet's systems: the console is no relay to any address.
    if (!view.Knows(*address)) {
      request.why = "not a system of the fleet file: " + *address;
      return request;
    }
    request.targets.push_back({*address, *base});
  }
  return request;
}

// One line per target in the console's log: the reason the operator gave
// stays here until the agents' protocol carries it.
void LogOutcome(const ActionOutcome& outcome, const std::string& reason) {
  const auto quoted = [](const std::string& text) {
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  };
  std::fprintf(
      stderr, "talven-console: action=%s system=%s base=%s ok=%d rc=%u text=%s reason=%s\n",
      outcome.action.c_str(), quoted(outcome.address).c_str(), quoted(outcome.base).c_str(),
      outcome.ok ? 1 : 0, outcome.returnCode, quoted(outcome.text).c_str(), quoted(reason).c_str());
  std::fflush(stderr);
}

}  // namespace

std::string NewToken() {
  std::array<uint8_t, 32> bytes{};
  if (!signing::RandomBytes(bytes.data(), bytes.size())) return {};
  std::array<char, 2 * 32 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return hex.data();
}

bool TokenMatches(const std::string& given, const std::string& token) {
  // The length is no secret; the bytes are compared in constant time.
  return !token.empty() && given.size() == token.size() &&
         sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

ConsoleServer::ConsoleServer(const Options& options, std::string token, FleetView& view,
                             messaging::ServiceNode& node, std::function<void()> refreshSoon)
    : options_(options),
      token_(std::move(token)),
      view_(view),
      node_(node),
      refreshSoon_(std::move(refreshSoon)),
      server_(std::make_unique<httplib::Server>()) {
  server_->set_payload_max_length(kMaxBody);
  server_->set_read_timeout(10, 0);
  Routes();
}

ConsoleServer::~ConsoleServer() = default;

void ConsoleServer::Routes() {
  // The page takes the token from its address once; the script sends it
  // with every API call in a header, which no other site's page can set.
  const auto authorized = [this](const httplib::Request& request, bool fromQuery) {
    const std::string given = request.has_header(kTokenHeader)
                                  ? request.get_header_value(kTokenHeader)
                              : fromQuery ? request.get_param_value("token")
                                          : std::string();
    return TokenMatches(given, token_);
  };
  server_->Get("/", [authorized](const httplib::Request& request, httplib::Response& response) {
    SetCommonHeaders(response);
    if (!authorized(request, true))
      return SendError(response, 403, "the token is missing or wrong");
    response.set_content(std::string(kPageHtml), "text/html; charset=utf-8");
  });
  // The script and the style hold no data of the fleet: served to anyone.
  server_->Get("/console.js", [](const httplib::Request&, httplib::Response& response) {
    SetCommonHeaders(response);
    response.set_content(std::string(kPageScript), "text/javascript; charset=utf-8");
  });
  server_->Get("/console.css", [](const httplib::Request&, httplib::Response& response) {
    SetCommonHeaders(response);
    response.set_content(std::string(kPageStyle), "text/css; charset=utf-8");
  });
  server_->Get("/api/fleet",
               [this, authorized](const httplib::Request& request, httplib::Response& response) {
                 SetCommonHeaders(response);
                 if (!authorized(request, false))
                   return SendError(response, 403, "the token is missing or wrong");
                 SendJson(response, 200, view_.Snapshot(options_.readOnly));
               });
  server_->Post("/api/actions", [this, authorized](const httplib::Request& request,
                                                   httplib::Response& response) {
    SetCommonHeaders(response);
    if (!authorized(request, false))
      return SendError(response, 403, "the token is missing or wrong");
    if (options_.readOnly)
      return SendError(response, 403, "read-only console: actions are refused");
    const ActionRequest action = ReadActionRequest(request.body, view_);
    if (!action.why.empty()) return SendError(response, 400, action.why);
    json outcomes = json::array();
    for (const ActionOutcome& outcome : RunActions(node_, action.action, action.targets)) {
      LogOutcome(outcome, action.reason);
      view_.Record(outcome);
      outcomes.push_back(ToJson(outcome));
    }
    refreshSoon_();
    SendJson(response, 200, json{{"outcomes", std::move(outcomes)}});
  });
}

int ConsoleServer::Bind() {
  const int port = options_.port == 0 ? server_->bind_to_any_port(options_.listen)
                   : server_->bind_to_port(options_.listen, options_.port) ? options_.port
                                                                           : -1;
  if (port < 0) {
    std::fprintf(stderr, "talven-console: cannot listen on %s port %u\n", options_.listen.c_str(),
                 options_.port);
  }
  return port;
}

bool ConsoleServer::Serve() { return server_->listen_after_bind(); }

void ConsoleServer::Stop() { server_->stop(); }

}  // namespace console
