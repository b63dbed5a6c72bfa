// Asks the messaging library to check its settings, through its extension
// entry WtlipcCheckConfiguration: a table of a file, or ("") a whole file of
// its own. The library prints each problem as FILE:LINE: KEY: problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/authorization.h"

namespace agent {

struct MessagingCheck {
  bool available = false;  // the library and its entry were found
  uint32_t errors = 0;
};

// Each problem's line starts with `linePrefix`.
// What the library dropped so far (WtlipcDroppedMessages); nothing when the
// library lacks the entry.
std::optional<uint32_t> MessagingDropped();

// Whether the sender of a request this process received has stopped waiting
// for its reply (WtlipcRequestExpired); false when the library cannot tell.
bool RequestExpired(uint32_t messageId);

// Who signed a request this process received, its nonce not yet taken
// (WtlipcPeekRequestSigner); with a library that lacks that entry, its nonce
// taken already (WtlipcRequestSigner). Not signed when the library cannot
// tell.
RequestSigner RequestSignerOf(uint32_t messageId);

// Takes the nonce of a request about to be carried out (WtlipcClaimRequest):
// `signer` then says whether it is a copy, or one too many of its key. Left
// as it is when the library took the nonce already or lacks the entry.
void ClaimRequest(uint32_t messageId, RequestSigner& signer);

// This system's name as the library the nodes are bound to knows it
// (WtlipcLocalSystemName, at most kMaxSystemNameLength bytes); nothing when
// it cannot tell or no library is bound.
inline constexpr uint32_t kMaxSystemNameLength = 255;
std::optional<std::string> MessagingSystemName();

// Whether the library's settings make the client authenticate itself; nothing
// when the library cannot tell.
std::optional<bool> MessagingAuthenticates(const std::string& path, const char* table);

MessagingCheck CheckMessagingSettings(const std::string& path, const char* table,
                                      const char* linePrefix);

}  // namespace agent
