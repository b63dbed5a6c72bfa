/*
 * Loads the messaging library at run time and calls it through one process-wide table of function
 * pointers. Binding loads the module and looks up its entries; LoadIpcLibrary binds if needed,
 * insists on the required entries, then initializes the library once. The Ipc wrappers read the
 * same table and turn a missing entry into null, zero or no action, so they can be called while
 * nothing is loaded. Unloading deletes the library object and empties the table, after which a new
 * load starts from the beginning.
 */
#include "messaging/ipc_binding.h"

#include <cstring>
#include <new>

namespace messaging {
namespace {

// Critical-error and open-file error boxes off: a missing file or drive must
// not stop the program with a system dialog.
constexpr uint32_t kQuietErrorMode = 0x8001;
constexpr uint32_t kModuleNameSize = 256;

// Forgets the library and every entry; the two settings survive.
void ClearEntries(IpcEntryTable& table) {
  // Both values must outlive an unload: inputDesktop is handed to the library at the next start,
  // and serviceProcess records a step taken once for the whole process.
  const uint32_t inputDesktop = table.inputDesktop;
  const uint32_t serviceProcess = table.serviceProcess;
  table = IpcEntryTable{};
  table.inputDesktop = inputDesktop;
  table.serviceProcess = serviceProcess;
}

// Clearing follows the deletion at once, so that no table entry is left pointing into a module
// that is gone. A null library is fine here, as deleting null does nothing; BindIpcLibrary relies
// on that when its allocation fails.
void DropLibrary(IpcEntryTable& table) {
  delete table.library;  // frees the module if this process loaded it
  ClearEntries(table);
}

// The signature comes from the table's field and nothing checks it against the library, so a
// field's type must match the real function, calling convention included. A name that is not found
// leaves null in the field.
template <typename Fn>
void Resolve(const DynamicLibrary& library, const char* name, Fn& entry) {
  entry = reinterpret_cast<Fn>(library.GetEntry(name));
}

}  // namespace

// A missing entry does not stop the lookup; LoadIpcLibrary judges afterwards whether the ones it
// needs are there.
void ResolveEntries(IpcEntryTable& t) {
  if (t.library == nullptr) return;
  const DynamicLibrary& lib = *t.library;
  Resolve(lib, "InitApplication", t.InitApplication);
  Resolve(lib, "TermApplication", t.TermApplication);
  Resolve(lib, "AllocateMessage", t.AllocateMessage);
  Resolve(lib, "FreeMessage", t.FreeMessage);
  Resolve(lib, "EnqueueMessage", t.EnqueueMessage);
  Resolve(lib, "SvcNodeExists", t.SvcNodeExists);
  Resolve(lib, "CreateSvcNode", t.CreateSvcNode);
  Resolve(lib, "DeleteSvcNode", t.DeleteSvcNode);
  Resolve(lib, "GetGlobalTimeout", t.GetGlobalTimeout);
  Resolve(lib, "SetGlobalTimeout", t.SetGlobalTimeout);
  Resolve(lib, "SetLocalSysName", t.SetLocalSysName);
  Resolve(lib, "LocalSysName", t.LocalSysName);
  Resolve(lib, "EnqueueMessage2", t.EnqueueMessage2);
  Resolve(lib, "Queue32LocalMACAddr", t.Queue32LocalMACAddr);
  Resolve(lib, "TLLocalUniqueID", t.TLLocalUniqueID);
  Resolve(lib, "TLUseInputDesktop", t.TLUseInputDesktop);
  Resolve(lib, "Queue32SetFeatureFlags", t.Queue32SetFeatureFlags);
  Resolve(lib, "Queue32GetFeatureFlags", t.Queue32GetFeatureFlags);
  Resolve(lib, "WtlipcLocalSystemName", t.WtlipcLocalSystemName);
  Resolve(lib, "WtlipcIsLocalAddress", t.WtlipcIsLocalAddress);
  Resolve(lib, "WtlipcCheckConfiguration", t.WtlipcCheckConfiguration);
  Resolve(lib, "WtlipcDroppedMessages", t.WtlipcDroppedMessages);
  Resolve(lib, "WtlipcRequestExpired", t.WtlipcRequestExpired);
  Resolve(lib, "WtlipcConfigurationAuthenticates", t.WtlipcConfigurationAuthenticates);
  Resolve(lib, "WtlipcStartProblem", t.WtlipcStartProblem);
  Resolve(lib, "WtlipcRequestSigner", t.WtlipcRequestSigner);
  Resolve(lib, "WtlipcPeekRequestSigner", t.WtlipcPeekRequestSigner);
  Resolve(lib, "WtlipcClaimRequest", t.WtlipcClaimRequest);
}

namespace {

// These entries are the minimum for starting the library. An entry outside this list may be null
// even after a successful load and must be tested before it is called.
bool HasRequiredEntries(const IpcEntryTable& t) {
  return t.InitApplication && t.TermApplication && t.AllocateMessage && t.FreeMessage &&
         t.EnqueueMessage && t.SvcNodeExists && t.CreateSvcNode && t.DeleteSvcNode;
}

using RegisterServiceProcessFn = uint32_t(TALVEN_WINAPI*)(uint32_t processId, uint32_t type);

}  // namespace

// ---------------------------------------------------------------------------

DynamicLibrary::DynamicLibrary(const char* fileName) {
  // A null name leaves the object empty, and Load then reports failure. Otherwise the name is
  // copied, so the caller's text may go and Load can use the name again after a Free.
  if (fileName == nullptr) return;
  const size_t length = std::strlen(fileName);
  name_ = std::make_unique<char[]>(length + 1);
  std::memcpy(name_.get(), fileName, length + 1);
  Load();
}

DynamicLibrary::DynamicLibrary(platform::ModuleHandle loaded)
    : handle_(loaded), name_(new (std::nothrow) char[kModuleNameSize]) {
  // Without memory for the name the module stays usable and Name() returns null. The NUL written
  // first keeps the text a valid empty string if the lookup stores nothing.
  if (name_) {
    name_[0] = '\0';
    platform::ModuleFileName(loaded, name_.get(), kModuleNameSize);
  }
}

DynamicLibrary::~DynamicLibrary() {
  // Once, whatever the use count; a wrapped module is never freed.
  if (handle_ != nullptr && owned_ != 0) platform::FreeModule(handle_);
}

// Counts uses: the load in the constructor is the first, and a further Load only adds one. After
// one more Load the count is 2, so the first Free leaves the module in place and the second
// unloads it.
int DynamicLibrary::Load() {
  if (handle_ != nullptr) {
    ++uses_;
    return 1;
  }
  if (!name_) return 0;
  // The quiet mode holds for this one load; the previous mode is put back whether or not the
  // module was found.
  const uint32_t previousMode = platform::SetSystemErrorMode(kQuietErrorMode);
  handle_ = platform::LoadModule(name_.get());
  platform::SetSystemErrorMode(previousMode);
  owned_ = handle_ != nullptr ? 1 : 0;
  // 1 after a successful load, 0 after a failed one, which leaves the object as it was, so Load
  // may be tried again.
  uses_ = owned_;
  return owned_ != 0 ? 1 : 0;
}

// A wrapped module is only let go, never freed: this object did not load it,
// and its use count does not go below zero.
int DynamicLibrary::Free() {
  if (handle_ == nullptr) return 1;
  if (uses_ > 0) --uses_;
  if (uses_ == 0) {
    if (owned_ != 0) platform::FreeModule(handle_);
    // With the handle cleared, the destructor does not free the module a second time, and a later
    // Load loads it afresh by name.
    handle_ = nullptr;
    owned_ = 0;
  }
  return 1;
}

int DynamicLibrary::IsLoaded() const { return handle_ != nullptr ? 1 : 0; }

void* DynamicLibrary::GetEntry(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return platform::ModuleEntry(handle_, name);
}

const char* DynamicLibrary::Name() const { return name_.get(); }

uint32_t DynamicLibrary::Uses() const { return uses_; }

// ---------------------------------------------------------------------------

IpcEntryTable& Ipc() {
  static IpcEntryTable table;
  return table;
}

// Makes the entries callable without starting the library; that is left to LoadIpcLibrary. A
// failed attempt leaves the pointer null, so the next call tries again, while a library already
// bound is not looked up twice.
int BindIpcLibrary() {
  IpcEntryTable& t = Ipc();
  if (t.library != nullptr) return t.library->IsLoaded();
  t.library = new (std::nothrow) DynamicLibrary(kIpcLibraryName);
  if (t.library == nullptr || !t.library->IsLoaded()) {
    DropLibrary(t);
    return 0;
  }
  ResolveEntries(t);
  return 1;
}

int LoadIpcLibrary() {
  IpcEntryTable& t = Ipc();
  // `started` is set only with a library bound and is reset together with the pointer, so no null
  // test is needed here.
  if (t.started != 0) return t.library->IsLoaded();
  if (!BindIpcLibrary()) return 0;
  if (!HasRequiredEntries(t)) {
    DropLibrary(t);
    return 0;
  }
  t.callback = &::NodeCallback;
  // Comes before InitApplication so that the choice is known when the library starts; a library
  // without this entry is started all the same.
  if (t.TLUseInputDesktop != nullptr) t.TLUseInputDesktop(t.inputDesktop);
  t.InitApplication();
  t.started = 1;
  return 1;
}

int UnloadIpcLibrary() {
  DropLibrary(Ipc());
  return 1;
}

int UseInputDesktop(uint32_t flag) {
  // Stored before the load, which passes it on. If the library has already started, the load
  // returns early and the new value takes effect only at a start after an unload.
  Ipc().inputDesktop = flag;
  return LoadIpcLibrary();
}

void RegisterAsServiceProcess() {
  IpcEntryTable& t = Ipc();
  if (t.serviceProcess != 0) return;
  // Windows 95, 98 and Me export this function from KERNEL32; on NT-based systems the lookup finds
  // nothing and the call is skipped. The flag is set in both cases, so the attempt is made once.
  if (platform::ModuleHandle kernel = platform::FindLoadedModule("KERNEL32.DLL")) {
    auto entry = reinterpret_cast<RegisterServiceProcessFn>(
        platform::ModuleEntry(kernel, "RegisterServiceProcess"));
    if (entry != nullptr) entry(0, 1);  // the calling process, as a simple service
  }
  t.serviceProcess = 1;
}

void* IpcAllocateMessage(uint32_t size) {
  const auto entry = Ipc().AllocateMessage;
  return entry != nullptr ? entry(size) : nullptr;
}

// Accepts null, so the result of a failed allocation or build can be passed on without a test.
void IpcFreeMessage(void* message) {
  const auto entry = Ipc().FreeMessage;
  if (entry != nullptr && message != nullptr) entry(message);
}

int32_t IpcEnqueueMessage(void* message) {
  const auto entry = Ipc().EnqueueMessage;
  return entry != nullptr ? entry(message) : 0;
}

void IpcSetGlobalTimeout(uint32_t value) {
  if (const auto entry = Ipc().SetGlobalTimeout) entry(value);
}

uint32_t IpcLocalSysName() {
  const auto entry = Ipc().LocalSysName;
  return entry != nullptr ? entry() : 0;
}

void IpcSetLocalSysName(uint32_t value) {
  if (const auto entry = Ipc().SetLocalSysName) entry(value);
}

uint32_t IpcGetFeatureFlags() {
  const auto entry = Ipc().Queue32GetFeatureFlags;
  return entry != nullptr ? entry() : 0;
}

void IpcSetFeatureFlags(uint32_t value) {
  if (const auto entry = Ipc().Queue32SetFeatureFlags) entry(value);
}

const uint8_t* IpcLocalMACAddr() {
  IpcEntryTable& t = Ipc();
  const uint8_t* address = t.Queue32LocalMACAddr != nullptr ? t.Queue32LocalMACAddr() : nullptr;
  // Callers read eight bytes from the result, so it is never null.
  return address != nullptr ? address : t.zeroAddress;
}

uint32_t IpcLocalUniqueID() {
  const auto entry = Ipc().TLLocalUniqueID;
  return entry != nullptr ? entry() : 0;
}

}  // namespace messaging
