// The exported in-process control functions.
#include <cstring>

#include "core/library.h"
#include "ipclib/scriptable_control.h"

using scriptable::Delivery;
using scriptable::Library;

extern "C" {

// Nodes stay registered across a reset. Only the queued work, counters, records and scripted
// behaviour go.
SCRIPTABLE_API void TALVEN_WINAPI ScriptableReset(void) { Library::Instance().Reset(); }

SCRIPTABLE_API void TALVEN_WINAPI ScriptableStop(void) { Library::Instance().Stop(); }

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableWaitIdle(uint32_t milliseconds) {
  return Library::Instance().WaitIdle(milliseconds) ? 1 : 0;
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableIsLibraryThread(void) {
  return Library::Instance().IsLibraryThread() ? 1 : 0;
}

// The bytes are copied, so the caller may reuse its buffer at once. For a delivery on the calling
// thread, 1 means the callback ran. For the library thread or a held delivery it only means
// accepted, and a node missing later counts as dropped.
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableDeliverMessage(const char* node, const void* bytes,
                                                               uint32_t size, uint32_t value,
                                                               uint32_t delivery) {
  if (node == nullptr || (bytes == nullptr && size != 0)) return 0;
  scriptable::MessagePtr message(scriptable::Blocks().Allocate(size));
  // From here on the message has an owner, so a delivery turned down for an unknown `delivery`
  // value frees it too.
  if (!message) return 0;
  if (size != 0) std::memcpy(message.get(), bytes, size);
  return Library::Instance().Deliver(Delivery{node, std::move(message), value}, delivery) ? 1 : 0;
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableDeliverTick(const char* node, uint32_t milliseconds,
                                                            uint32_t delivery) {
  // An empty name would mean every node; only null says so.
  if (node != nullptr && *node == '\0') return 0;
  // The null message is what marks a tick. With the empty name as well, Execute calls every
  // registered node.
  Delivery tick{node != nullptr ? node : "", nullptr, milliseconds};
  return Library::Instance().Deliver(std::move(tick), delivery) ? 1 : 0;
}

// Runs the held deliveries on the calling thread and returns how many found their node. A tick for
// all nodes counts once.
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableDeliverHeld(void) {
  return Library::Instance().DeliverHeld();
}

SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetTicker(uint32_t periodMilliseconds,
                                                      uint32_t reportedMilliseconds) {
  Library::Instance().SetTicker(periodMilliseconds, reportedMilliseconds);
}

// Takes effect only for EnqueueMessage, AllocateMessage and CreateSvcNode. Other entries are
// ignored.
SCRIPTABLE_API void TALVEN_WINAPI ScriptableRefuse(uint32_t entry, uint32_t count) {
  Library::Instance().Refuse(entry, count);
}

// The configuration is copied, and null turns automatic replies off. Either way the count behind
// `silentEvery` starts again.
SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetAutoReply(const ScriptableAutoReply* config) {
  Library::Instance().SetAutoReply(config);
}

SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetTimeoutResult(uint32_t enabled, uint32_t value) {
  Library::Instance().SetTimeoutResult(enabled != 0, value);
}

SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetNodeExistsResult(uint32_t value) {
  Library::Instance().SetNodeExistsResult(value);
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableCallCount(uint32_t entry) {
  return Library::Instance().CallCount(entry);
}

// Gives 0 for an unknown entry and for one that notes no argument.
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableLastArgument(uint32_t entry) {
  return Library::Instance().LastArgument(entry);
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableNodeRegistered(const char* node) {
  return Library::Instance().IsRegistered(node) ? 1 : 0;
}

SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetRecording(uint32_t enabled) {
  Library::Instance().SetRecording(enabled != 0);
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableRecordCount(void) {
  return Library::Instance().RecordCount();
}

// Copies at most `bufferSize` bytes, while `info` gives the full size. A first call with a null
// buffer therefore tells how much room is needed.
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableGetRecord(uint32_t index,
                                                          ScriptableRecordInfo* info, void* buffer,
                                                          uint32_t bufferSize) {
  return Library::Instance().GetRecord(index, info, buffer, bufferSize) ? 1 : 0;
}

// Removes the oldest records, so the indices shift: after dropping 2, the former record 2 is
// record 0.
SCRIPTABLE_API void TALVEN_WINAPI ScriptableDropRecords(uint32_t count) {
  Library::Instance().DropRecords(count);
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableOutstandingMessages(void) {
  return scriptable::Blocks().Outstanding();
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableAllocatedMessages(void) {
  return scriptable::Blocks().AllocatedSinceReset();
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableForeignFrees(void) {
  return scriptable::Blocks().ForeignFrees();
}

SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableDroppedDeliveries(void) {
  return Library::Instance().DroppedDeliveries();
}

// A script that cannot be read or parsed leaves the one in force untouched.
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableLoadScript(const char* path) {
  return Library::Instance().LoadScript(path) ? 1 : 0;
}

// Null or an empty path closes the current log and returns 1.
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableSetLogFile(const char* path) {
  return Library::Instance().SetLogFile(path) ? 1 : 0;
}

}  // extern "C"
