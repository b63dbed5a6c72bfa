// Run-time binding of the messaging library WTLIPC32: one process-wide table
// of its entry points, each null while unresolved, and thin wrappers with a
// fallback for every optional entry.
#pragma once

#include <cstdint>
#include <memory>

#include "messaging/ipc_abi.h"
#include "platform/platform.h"

namespace messaging {

// Owns one module loaded by file name, or wraps one already loaded.
class DynamicLibrary {
 public:
  explicit DynamicLibrary(const char* fileName);
  explicit DynamicLibrary(platform::ModuleHandle loaded);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  int Load();
  int Free();
  int IsLoaded() const;
  void* GetEntry(const char* name) const;
  const char* Name() const;
  uint32_t Uses() const;

 private:
  platform::ModuleHandle handle_ = nullptr;
  std::unique_ptr<char[]> name_;
  uint32_t owned_ = 0;  // 1 when this object loaded the module itself
  uint32_t uses_ = 0;
};

struct IpcEntryTable {
  DynamicLibrary* library = nullptr;
  // Required.
  InitApplicationFn InitApplication = nullptr;
  TermApplicationFn TermApplication = nullptr;
  AllocateMessageFn AllocateMessage = nullptr;
  FreeMessageFn FreeMessage = nullptr;
  EnqueueMessageFn EnqueueMessage = nullptr;
  SvcNodeExistsFn SvcNodeExists = nullptr;
  CreateSvcNodeFn CreateSvcNode = nullptr;
  DeleteSvcNodeFn DeleteSvcNode = nullptr;
  // Optional.
  GetGlobalTimeoutFn GetGlobalTimeout = nullptr;
  SetGlobalTimeoutFn SetGlobalTimeout = nullptr;
  LocalSysNameFn LocalSysName = nullptr;
  SetLocalSysNameFn SetLocalSysName = nullptr;
  EnqueueMessage2Fn EnqueueMessage2 = nullptr;
  Queue32LocalMACAddrFn Queue32LocalMACAddr = nullptr;
  TLLocalUniqueIDFn TLLocalUniqueID = nullptr;
  TLUseInputDesktopFn TLUseInputDesktop = nullptr;
  Queue32GetFeatureFlagsFn Queue32GetFeatureFlags = nullptr;
  Queue32SetFeatureFlagsFn Queue32SetFeatureFlags = nullptr;
  // Optional: the extensions of our networked implementation.
  WtlipcLocalSystemNameFn WtlipcLocalSystemName = nullptr;
  WtlipcIsLocalAddressFn WtlipcIsLocalAddress = nullptr;
  WtlipcCheckConfigurationFn WtlipcCheckConfiguration = nullptr;
  WtlipcDroppedMessagesFn WtlipcDroppedMessages = nullptr;
  WtlipcRequestExpiredFn WtlipcRequestExpired = nullptr;
  WtlipcConfigurationAuthenticatesFn WtlipcConfigurationAuthenticates = nullptr;
  WtlipcStartProblemFn WtlipcStartProblem = nullptr;
  WtlipcRequestSignerFn WtlipcRequestSigner = nullptr;
  WtlipcPeekRequestSignerFn WtlipcPeekRequestSigner = nullptr;
  WtlipcClaimRequestFn WtlipcClaimRequest = nullptr;
  // NodeCallback once a binding succeeded.
  NodeCallbackFn callback = nullptr;
  // 1 once InitApplication was called for this binding.
  uint32_t started = 0;
  uint32_t inputDesktop = 0;
  uint32_t serviceProcess = 0;
  uint8_t zeroAddress[8] = {};
};

// The process-wide table.
IpcEntryTable& Ipc();

// The library's file name as programs ask for it.
inline constexpr const char* kIpcLibraryName = "WTLIPC32.DLL";

// Fills every entry of `table` from its library; those it lacks stay null.
void ResolveEntries(IpcEntryTable& table);

// Loads the library and resolves its entries without starting it (no
// connection): enough to check its settings. 1 when it is loaded.
int BindIpcLibrary();
// Binds the library if need be and starts it, once: 0 when it cannot be
// loaded or lacks a required entry.
int LoadIpcLibrary();
int UnloadIpcLibrary();
int UseInputDesktop(uint32_t flag);
void RegisterAsServiceProcess();

// Message memory through the bound library; null / nothing when unbound.
void* IpcAllocateMessage(uint32_t size);
void IpcFreeMessage(void* message);

int32_t IpcEnqueueMessage(void* message);
void IpcSetGlobalTimeout(uint32_t value);
uint32_t IpcLocalSysName();
void IpcSetLocalSysName(uint32_t value);
uint32_t IpcGetFeatureFlags();
void IpcSetFeatureFlags(uint32_t value);
const uint8_t* IpcLocalMACAddr();
uint32_t IpcLocalUniqueID();

}  // namespace messaging

// The node callback every ServiceNode registers (defined with ServiceNode).
extern "C" int32_t TALVEN_WINAPI NodeCallback(void* context, void* message, uint32_t value);
