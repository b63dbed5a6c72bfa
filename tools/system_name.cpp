// The system-name query to the local network-manager node.
#include <optional>
#include <string>

#include "protocol/netmgr.h"
#include "tool.h"

namespace tool {

namespace {

struct SplitAddress {
  std::string type;
  std::string address;
};

// Splits "type::address" as the messaging library reads the destination:
// a type without ':' before the first "::", the address (which may hold
// ':', as an IPv6 address does) after it. So the query names the system the
// command goes to.
bool SplitAtFirstPair(const std::string& text, SplitAddress& out) {
  const size_t pair = text.find("::");
  if (pair == std::string::npos || pair == 0 || text.find(':') < pair) return false;
  out.type = text.substr(0, pair);
  out.address = text.substr(pair + 2);
  return true;
}

// Splits "type::address" at the last ':', which must be the second of a
// pair. The type runs back to the ':' nearest before the pair; the character
// just before the pair always belongs to it. Used for the texts the first
// rule does not take: an empty type, or one that holds a ':' (A:B::C).
bool SplitNetworkAddress(const std::string& text, SplitAddress& out) {
  if (SplitAtFirstPair(text, out)) return true;
  const size_t last = text.rfind(':');
  if (last == std::string::npos || last == 0 || text[last - 1] != ':') return false;
  const size_t typeEnd = last - 1;
  size_t typeStart = typeEnd;
  if (typeEnd > 0) {
    typeStart = typeEnd - 1;
    while (typeStart > 0 && text[typeStart - 1] != ':') --typeStart;
  }
  out.type = text.substr(typeStart, typeEnd - typeStart);
  out.address = text.substr(last + 1);
  return true;
}

void AddTextParam(messaging::Command& command, const std::string& text) {
  command.AddRequestParamCopy(text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// The system name in a positive answer; a reply that is not well formed
// counts as no answer.
std::optional<std::string> SystemNameInReply(const messaging::Command& query) {
  if (query.ReturnCode() != 0 || query.ReplyCount() == 0) return std::nullopt;
  return protocol::DecodeNameReply(query.ReplyParam(0), query.ReplyParamSize(0));
}

}  // namespace

void LookupSystemName(ToolOptions& options) {
  const char* networkAddress = options.NetworkAddress();
  if (networkAddress == nullptr) return;

  SplitAddress split;
  if (!SplitNetworkAddress(networkAddress, split)) {
    options.SetSystemName(networkAddress);
    return;
  }
  messaging::Command query(protocol::kQuerySystemName);
  query.SetDestination(protocol::kNetMgrNodeName);
  AddTextParam(query, split.type);
  AddTextParam(query, split.address);
  ToolNode().Send(query);

  const std::optional<std::string> systemName = SystemNameInReply(query);
  options.SetSystemName(systemName ? systemName->c_str() : networkAddress);
}

}  // namespace tool
