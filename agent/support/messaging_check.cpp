/*
 * Calls optional functions of the messaging library through the table that messaging::Ipc()
 * returns, testing each pointer first and falling back to a neutral result when it is null. The
 * two functions that take a settings path bind the library themselves; the others use the table as
 * they find it. For a request, RequestSignerOf comes first, and ClaimRequest then updates the
 * signer it returned.
 */
#include "support/messaging_check.h"

#include "messaging/ipc_binding.h"

namespace agent {

std::optional<uint32_t> MessagingDropped() {
  const auto entry = messaging::Ipc().WtlipcDroppedMessages;
  if (!entry) return std::nullopt;
  return entry();
}

bool RequestExpired(uint32_t messageId) {
  const auto entry = messaging::Ipc().WtlipcRequestExpired;
  return entry != nullptr && entry(messageId) != 0;
}

RequestSigner RequestSignerOf(uint32_t messageId) {
  const messaging::IpcEntryTable& ipc = messaging::Ipc();
  const auto entry = ipc.WtlipcPeekRequestSigner != nullptr ? ipc.WtlipcPeekRequestSigner
                                                            : ipc.WtlipcRequestSigner;
  RequestSigner signer;
  if (entry == nullptr) return signer;
  // Zeroed, so that the name is empty if the entry writes nothing.
  char name[128] = {};
  signer.status = entry(messageId, name, sizeof name);
  signer.name = name;
  return signer;
}

void ClaimRequest(uint32_t messageId, RequestSigner& signer) {
  const auto entry = messaging::Ipc().WtlipcClaimRequest;
  // Only a verified signer is claimed, so an earlier refusal is not overwritten by the claim's
  // result.
  if (entry != nullptr && signer.Verified()) signer.status = entry(messageId);
}

std::optional<std::string> MessagingSystemName() {
  const auto entry = messaging::Ipc().WtlipcLocalSystemName;
  if (entry == nullptr) return std::nullopt;
  char buffer[kMaxSystemNameLength + 1];
  const uint32_t length = entry(buffer, sizeof buffer);
  // The buffer has 256 bytes: a length of 255 is accepted, 0 or anything from 256 up is not.
  if (length == 0 || length >= sizeof buffer) return std::nullopt;
  return std::string(buffer, length);
}

std::optional<bool> MessagingAuthenticates(const std::string& path, const char* table) {
  // Asked before any node exists: the library is loaded, not started.
  messaging::BindIpcLibrary();
  const auto entry = messaging::Ipc().WtlipcConfigurationAuthenticates;
  if (entry == nullptr) return std::nullopt;
  return entry(path.c_str(), table) != 0;
}

MessagingCheck CheckMessagingSettings(const std::string& path, const char* table,
                                      const char* linePrefix) {
  messaging::BindIpcLibrary();
  MessagingCheck check;
  const auto entry = messaging::Ipc().WtlipcCheckConfiguration;
  if (!entry) return check;
  // Lets the caller tell zero errors from no check at all.
  check.available = true;
  check.errors = entry(path.c_str(), table, linePrefix);
  return check;
}

}  // namespace agent
