// The script of the scripted mode: how the library answers requests to nodes
// that are not registered in this process, which messages it sends a node of
// its own accord, its ticks, time-out and log. The format is described in the
// README beside this library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_view.h"

namespace scriptable {

// A node pattern and command code a request is matched against. The node
// "*" matches every destination; a node with "::" the whole destination
// text; any other node the destination's last component. No code: any code.
struct RequestPattern {
  std::string node;
  std::optional<uint32_t> code;

  bool Matches(std::string_view destination, uint32_t requestCode) const;
};

// The message id of an answer: the request's plus an offset, or a fixed one.
struct IdChoice {
  bool relative = true;
  int64_t amount = 0;

  uint32_t Apply(uint32_t requestId) const;
};

struct Rule {
  enum class Action { Answer, Silent, Refuse };
  RequestPattern pattern;
  Action action = Action::Silent;
  uint32_t returnCode = 0;
  uint32_t delayMilliseconds = 0;
  IdChoice id;
  std::vector<Bytes> params;
};

// A message sent to a node once: when the node registers, or when a request
// matching `when` is handed to the library.
struct Injection {
  std::string node;
  uint16_t type = 0;
  uint32_t code = 0;
  std::string source = "Peer";
  uint32_t messageId = 1;
  uint32_t delayMilliseconds = 0;
  std::optional<RequestPattern> when;
  std::vector<Bytes> params;
};

struct Ticks {
  uint32_t periodMilliseconds = 1000;
  uint32_t reportedMilliseconds = 1000;
};

struct Script {
  Ticks ticks;
  std::optional<uint32_t> timeout;
  std::string logPath;
  std::vector<Rule> rules;
  std::vector<Injection> injections;

  // The first rule that matches, or null.
  const Rule* Match(std::string_view destination, uint32_t code) const;
};

struct ScriptError {
  unsigned line = 0;
  std::string message;
};

// Parses the whole text; on a malformed line returns false with its number
// and the reason, and `script` is left unchanged.
bool ParseScript(std::string_view text, Script& script, ScriptError& error);

}  // namespace scriptable
