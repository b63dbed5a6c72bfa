/*
 * Puts a messaging-layer code or a reply's first parameter into words, and tells by form alone
 * whether a reply can belong to a start or stop.
 */
#include "service_outcome.h"

#include <string_view>

#include "messaging/ipc_binding.h"
#include "messaging/network_address.h"
#include "protocol/svcmgr.h"

namespace tool {

std::string LayerMeaning(unsigned long code, const std::string& destination) {
  const char* text = WtlipcReturnCodeText(static_cast<uint32_t>(code));
  if (text == nullptr) return {};
  const messaging::DestinationParts parts = messaging::SplitNodeName(destination);
  const std::string node =
      parts.qualified ? std::string(parts.node) + " at " + std::string(parts.address) : destination;
  std::string meaning = text;
  constexpr std::string_view kPlaceholder = "the destination";
  // Only the first occurrence is replaced; a text without the phrase is returned as it is.
  if (const size_t at = meaning.find(kPlaceholder); at != std::string::npos) {
    meaning.replace(at, kPlaceholder.size(), node);
  }
  return meaning;
}

std::string RemoteNote(messaging::Command& command) {
  // Parameter 0 is read only once the count shows there is one.
  if (command.ReplyCount() == 0) return {};
  const auto* bytes = static_cast<const char*>(command.ReplyParam(0));
  return protocol::BoundedNote(std::string_view(bytes, command.ReplyParamSize(0)));
}

bool AnswersServiceCommand(messaging::Command& command) {
  if (command.ReplyCount() > 1) return false;
  if (command.ReplyCount() == 0) return true;
  std::string_view note(static_cast<const char*>(command.ReplyParam(0)), command.ReplyParamSize(0));
  // One closing zero byte is allowed: "ok" with one passes, with two it does not. A 32-bit value 1
  // holds three zero bytes and so fails.
  if (note.ends_with('\0')) note.remove_suffix(1);
  return note.find('\0') == std::string_view::npos;
}

}  // namespace tool
