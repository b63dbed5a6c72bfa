// The exported entries of the messaging library. The library variants for
// the binding's fallback tests are built from this same file with one entry
// left out (SCRIPTABLE_WITHOUT_<entry>); they are test fixtures.
#include "platform/native_abi.h"
#define WTLIPC32_API TALVEN_EXPORT
#include "core/library.h"
#include "messaging/ipc_abi.h"

using scriptable::Library;

extern "C" {

// Only the first call since start or ScriptableReset reads the environment. Later calls return 1
// whatever the first one returned.
WTLIPC32_API int32_t TALVEN_WINAPI InitApplication(void) {
  return Library::Instance().InitApplication();
}

WTLIPC32_API int32_t TALVEN_WINAPI TermApplication(void) {
  return Library::Instance().TermApplication();
}

#ifndef SCRIPTABLE_WITHOUT_TLUseInputDesktop
WTLIPC32_API int32_t TALVEN_WINAPI TLUseInputDesktop(uint32_t flag) {
  return Library::Instance().UseInputDesktop(flag);
}
#endif

// Returns a non-zero handle, or 0 for a null, empty or overlong name, a null callback, a name
// already taken or a refusal still to be used up. Script messages for the node are scheduled
// before this returns, so its callback may run before the caller has the handle.
WTLIPC32_API uint32_t TALVEN_WINAPI CreateSvcNode(const char* name, void* context,
                                                  NodeCallbackFn callback) {
  return Library::Instance().CreateNode(name, context, callback);
}

#ifndef SCRIPTABLE_WITHOUT_DeleteSvcNode
// Waits for callbacks of the node running on other threads, so the caller must not hold a lock
// that the callback needs.
WTLIPC32_API int32_t TALVEN_WINAPI DeleteSvcNode(const char* name) {
  return Library::Instance().DeleteNode(name);
}
#endif

WTLIPC32_API uint32_t TALVEN_WINAPI SvcNodeExists(uintptr_t value) {
  return Library::Instance().NodeExists(value);
}

WTLIPC32_API void* TALVEN_WINAPI AllocateMessage(uint32_t size) {
  return Library::Instance().AllocateMessage(size);
}

WTLIPC32_API void TALVEN_WINAPI FreeMessage(void* message) {
  Library::Instance().FreeMessage(message);
}

// A non-zero result means the library has taken the message. With 0 it still belongs to the
// caller.
WTLIPC32_API int32_t TALVEN_WINAPI EnqueueMessage(void* message) {
  return Library::Instance().Enqueue(message, false, 0);
}

#ifndef SCRIPTABLE_WITHOUT_EnqueueMessage2
// Routed exactly like EnqueueMessage. The flag is only noted, recorded and logged, and refusals
// set for EnqueueMessage apply here too.
WTLIPC32_API int32_t TALVEN_WINAPI EnqueueMessage2(void* message, uint32_t flag) {
  return Library::Instance().Enqueue(message, true, flag);
}
#endif

#ifndef SCRIPTABLE_WITHOUT_GetGlobalTimeout
WTLIPC32_API uint32_t TALVEN_WINAPI GetGlobalTimeout(const char* destination, uint32_t timeout) {
  return Library::Instance().GlobalTimeout(destination, timeout);
}
#endif

WTLIPC32_API void TALVEN_WINAPI SetGlobalTimeout(uint32_t value) {
  Library::Instance().SetGlobalTimeout(value);
}

WTLIPC32_API void TALVEN_WINAPI SetLocalSysName(uint32_t value) {
  Library::Instance().SetLocalSysName(value);
}

WTLIPC32_API void TALVEN_WINAPI Queue32SetFeatureFlags(uint32_t value) {
  Library::Instance().SetFeatureFlags(value);
}

WTLIPC32_API uint32_t TALVEN_WINAPI LocalSysName(void) {
  return Library::Instance().LocalSysName();
}

WTLIPC32_API uint32_t TALVEN_WINAPI Queue32GetFeatureFlags(void) {
  return Library::Instance().FeatureFlags();
}

WTLIPC32_API uint32_t TALVEN_WINAPI TLLocalUniqueID(void) {
  return Library::Instance().LocalUniqueId();
}

// Points at a constant static array of eight bytes, which the caller must not free.
WTLIPC32_API const uint8_t* TALVEN_WINAPI Queue32LocalMACAddr(void) {
  return Library::Instance().LocalMacAddress();
}

}  // extern "C"
