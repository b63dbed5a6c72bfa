#include "support/messaging_check.h"

#include "messaging/ipc_binding.h"

namespace agent {
namespace {

using CheckConfigurationFn = uint32_t(TALVEN_WINAPI*)(const char* path, const char* table,
                                                      const char* linePrefix);

// Loaded for the life of the process: binding the library later for the
// nodes then finds it already there, and it is never unloaded under a thread
// of its own.
messaging::DynamicLibrary& Library() {
  static messaging::DynamicLibrary library(messaging::kIpcLibraryName);
  return library;
}

}  // namespace

std::optional<uint32_t> MessagingDropped() {
  const auto entry =
      reinterpret_cast<WtlipcDroppedMessagesFn>(Library().GetEntry("WtlipcDroppedMessages"));
  if (!entry) return std::nullopt;
  return entry();
}

bool RequestExpired(uint32_t messageId) {
  static const auto entry =
      reinterpret_cast<WtlipcRequestExpiredFn>(Library().GetEntry("WtlipcRequestExpired"));
  return entry != nullptr && entry(messageId) != 0;
}

RequestSigner RequestSignerOf(uint32_t messageId) {
  // The library the nodes are bound to, which saw the request.
  const messaging::DynamicLibrary* library = messaging::Ipc().library;
  if (library == nullptr) return {};
  auto entry =
      reinterpret_cast<WtlipcRequestSignerFn>(library->GetEntry("WtlipcPeekRequestSigner"));
  if (entry == nullptr) {
    entry = reinterpret_cast<WtlipcRequestSignerFn>(library->GetEntry("WtlipcRequestSigner"));
  }
  RequestSigner signer;
  if (entry == nullptr) return signer;
  char name[128] = {};
  signer.status = entry(messageId, name, sizeof name);
  signer.name = name;
  return signer;
}

void ClaimRequest(uint32_t messageId, RequestSigner& signer) {
  const messaging::DynamicLibrary* library = messaging::Ipc().library;
  const auto entry =
      library != nullptr
          ? reinterpret_cast<WtlipcClaimRequestFn>(library->GetEntry("WtlipcClaimRequest"))
          : nullptr;
  if (entry != nullptr && signer.Verified()) signer.status = entry(messageId);
}

std::optional<std::string> MessagingSystemName() {
  // The library the nodes are bound to, never one loaded beside it: a test
  // binds its own in-process library.
  const messaging::DynamicLibrary* library = messaging::Ipc().library;
  const auto entry =
      library != nullptr
          ? reinterpret_cast<WtlipcLocalSystemNameFn>(library->GetEntry("WtlipcLocalSystemName"))
          : nullptr;
  if (entry == nullptr) return std::nullopt;
  char buffer[kMaxSystemNameLength + 1];
  const uint32_t length = entry(buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return std::nullopt;
  return std::string(buffer, length);
}

std::optional<bool> MessagingAuthenticates(const std::string& path, const char* table) {
  const auto entry = reinterpret_cast<WtlipcConfigurationAuthenticatesFn>(
      Library().GetEntry("WtlipcConfigurationAuthenticates"));
  if (entry == nullptr) return std::nullopt;
  return entry(path.c_str(), table) != 0;
}

MessagingCheck CheckMessagingSettings(const std::string& path, const char* table,
                                      const char* linePrefix) {
  messaging::DynamicLibrary& library = Library();
  MessagingCheck check;
  const auto entry =
      reinterpret_cast<CheckConfigurationFn>(library.GetEntry("WtlipcCheckConfiguration"));
  if (!entry) return check;
  check.available = true;
  check.errors = entry(path.c_str(), table, linePrefix);
  return check;
}

}  // namespace agent
