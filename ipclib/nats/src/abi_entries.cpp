// The exported entries. No exception crosses into the caller: each entry
// turns one into its failure result.
#include "platform/native_abi.h"
// Goes on each exported definition; together with extern "C" it gives callers a plain, unmangled
// name to look up.
#define WTLIPC32_API TALVEN_EXPORT

#include <atomic>
#include <cstdio>
#include <string>

#include "config.h"
#include "library.h"
#include "message_blocks.h"
#include "messaging/ipc_abi.h"

using wtlipc_nats::Library;

namespace {

// The flags and the system name are only stored and handed back by the entries here. They are
// atomic because a caller may set them on one thread and read them on another.
std::atomic<uint32_t> featureFlags{0};
std::atomic<uint32_t> localSysName{0};
// Static storage, so the pointer stays valid after Queue32LocalMACAddr has returned it.
const uint8_t kZeroAddress[8] = {};

// Runs the body and gives its result, or the entry's own failure value when anything is thrown.
// Callers name Result explicitly, so that a literal such as 0 and the body's result both convert
// to the entry's return type. Calling Library::Instance() inside the body means that an exception
// from obtaining the library is caught too.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

WTLIPC32_API int32_t TALVEN_WINAPI InitApplication(void) {
  return Guarded<int32_t>(0, [] { return Library::Instance().Start(); });
}

WTLIPC32_API int32_t TALVEN_WINAPI TermApplication(void) {
  // Stop's outcome is not looked at: the answer is 1 unless something throws, which gives 0.
  return Guarded<int32_t>(0, [] {
    Library::Instance().Stop();
    return 1;
  });
}

WTLIPC32_API int32_t TALVEN_WINAPI TLUseInputDesktop(uint32_t) { return 1; }

WTLIPC32_API uint32_t TALVEN_WINAPI CreateSvcNode(const char* name, void* context,
                                                  NodeCallbackFn callback) {
  return Guarded<uint32_t>(0,
                           [&] { return Library::Instance().CreateNode(name, context, callback); });
}

WTLIPC32_API int32_t TALVEN_WINAPI DeleteSvcNode(const char* name) {
  return Guarded<int32_t>(0, [&] { return Library::Instance().DeleteNode(name); });
}

// 1 while the library runs (nodes can be registered and reached), else 0.
WTLIPC32_API uint32_t TALVEN_WINAPI SvcNodeExists(uintptr_t) {
  return Guarded<uint32_t>(0, [] { return Library::Instance().IsStarted() ? 1u : 0u; });
}

WTLIPC32_API void* TALVEN_WINAPI AllocateMessage(uint32_t size) {
  return wtlipc_nats::NewBlock(size);
}

WTLIPC32_API void TALVEN_WINAPI FreeMessage(void* message) { wtlipc_nats::FreeBlock(message); }

WTLIPC32_API int32_t TALVEN_WINAPI EnqueueMessage(void* message) {
  return Guarded<int32_t>(0, [&] { return Library::Instance().Enqueue(message); });
}

// The second argument is ignored, so both entries queue a message in the same way and give the
// same results.
WTLIPC32_API int32_t TALVEN_WINAPI EnqueueMessage2(void* message, uint32_t) {
  return EnqueueMessage(message);
}

WTLIPC32_API uint32_t TALVEN_WINAPI GetGlobalTimeout(const char* destination, uint32_t timeout) {
  // The caller's own time-out is the fallback: if the lookup throws for a request of 5000, the
  // caller gets 5000 back rather than 0.
  return Guarded<uint32_t>(timeout,
                           [&] { return Library::Instance().GlobalTimeout(destination, timeout); });
}

// Time-outs come from the configuration only.
WTLIPC32_API void TALVEN_WINAPI SetGlobalTimeout(uint32_t) {}

WTLIPC32_API void TALVEN_WINAPI SetLocalSysName(uint32_t value) { localSysName.store(value); }

// Returns the number last given to SetLocalSysName, or 0 before that. It is separate from the text
// WtlipcLocalSystemName gets from the library.
WTLIPC32_API uint32_t TALVEN_WINAPI LocalSysName(void) { return localSysName.load(); }

WTLIPC32_API void TALVEN_WINAPI Queue32SetFeatureFlags(uint32_t value) {
  featureFlags.store(value);
}

WTLIPC32_API uint32_t TALVEN_WINAPI Queue32GetFeatureFlags(void) { return featureFlags.load(); }

WTLIPC32_API uint32_t TALVEN_WINAPI TLLocalUniqueID(void) {
  return Guarded<uint32_t>(0, [] { return Library::Instance().UniqueSystemId(); });
}

WTLIPC32_API const uint8_t* TALVEN_WINAPI Queue32LocalMACAddr(void) {
  // The fallback is a pointer to eight zero bytes, so an exception does not hand the caller a null
  // pointer.
  return Guarded<const uint8_t*>(kZeroAddress,
                                 [] { return Library::Instance().HardwareAddress(); });
}

WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcLocalSystemName(char* buffer, uint32_t size) {
  return Guarded<uint32_t>(0, [&] { return Library::Instance().LocalSystemName(buffer, size); });
}

WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcStartProblem(char* buffer, uint32_t size) {
  return Guarded<uint32_t>(0, [&] { return Library::Instance().StartProblem(buffer, size); });
}

WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcIsLocalAddress(const char* type, const char* address) {
  return Guarded<uint32_t>(
      0, [&] { return Library::Instance().IsLocalAddress(type, address) ? 1u : 0u; });
}

// Returns the number of problems found, each printed on its own line: 0 means the file was
// accepted, and three errors give 3. This is why the failure value is 1 here: an exception or a
// null path must not read as a valid configuration.
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcCheckConfiguration(const char* path, const char* table,
                                                             const char* linePrefix) {
  return Guarded<uint32_t>(1, [&] {
    if (path == nullptr) return 1u;
    // A std::string must not be built from a null pointer, so a null table name is replaced first;
    // the same goes for the prefix, which is printed with %s.
    const wtlipc_nats::LoadedSettings loaded =
        wtlipc_nats::LoadSettingsFile(path, table != nullptr ? table : "");
    const char* prefix = linePrefix != nullptr ? linePrefix : "";
    for (const std::string& error : loaded.errors) {
      std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
    }
    return static_cast<uint32_t>(loaded.errors.size());
  });
}

WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcDroppedMessages(void) {
  return Library::Instance().Dropped();
}

WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcConfigurationAuthenticates(const char* path,
                                                                     const char* table) {
  return Guarded<uint32_t>(0, [&] {
    if (path == nullptr) return 0u;
    const wtlipc_nats::LoadedSettings loaded =
        wtlipc_nats::LoadSettingsFile(path, table != nullptr ? table : "");
    const wtlipc_nats::Settings& s = loaded.settings;
    // One half of each pair is enough to test, because loading reports an error when nkey_seed
    // lacks nkey, user lacks password_file, or cert lacks key. A file that gives only a ca counts
    // as not authenticating, since a ca checks the server and does not identify this client.
    const bool authenticates = !s.auth.credentials.empty() || !s.auth.nkeySeed.empty() ||
                               !s.auth.user.empty() || !s.tls.cert.empty();
    return loaded.Ok() && authenticates ? 1u : 0u;
  });
}

WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcRequestExpired(uint32_t messageId) {
  // An exception reads as not expired, the same answer as for a request the library does not
  // report as expired.
  return Guarded<uint32_t>(0,
                           [&] { return Library::Instance().RequestExpired(messageId) ? 1u : 0u; });
}

// Differs from WtlipcPeekRequestSigner only in the last argument to RequestSigner, true here and
// false there, so keep the two in step otherwise. Their failure value is 6, as in
// WtlipcClaimRequest, and not the 0 that most entries use; a caller must not treat 0 as the
// failure of these three.
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcRequestSigner(uint32_t messageId, char* buffer,
                                                        uint32_t size) {
  return Guarded<uint32_t>(
      6, [&] { return Library::Instance().RequestSigner(messageId, buffer, size, true); });
}

WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcPeekRequestSigner(uint32_t messageId, char* buffer,
                                                            uint32_t size) {
  return Guarded<uint32_t>(
      6, [&] { return Library::Instance().RequestSigner(messageId, buffer, size, false); });
}

WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcClaimRequest(uint32_t messageId) {
  return Guarded<uint32_t>(6, [&] { return Library::Instance().ClaimRequest(messageId); });
}

}  // extern "C"
