/* In-process control of the scriptable messaging library, our own WTLIPC32
 * for tests. Tests deliver messages and timer ticks to registered nodes, make
 * entries fail, let the library answer requests by itself and inspect every
 * message and call the library received.
 *
 * Use: link the `wtlipc32` target. A program that also binds the library at
 * run time by name then gets this same, already loaded instance.
 *
 * Every function is thread-safe. Deliveries call a node's callback without
 * holding any lock of the library, so callbacks may call back into it. */
#ifndef IPCLIB_SCRIPTABLE_CONTROL_H
#define IPCLIB_SCRIPTABLE_CONTROL_H

#include <stdint.h>

#include "platform/native_abi.h"

#ifdef SCRIPTABLE_BUILDING_LIBRARY
#define SCRIPTABLE_API TALVEN_EXPORT
#else
#define SCRIPTABLE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Where a delivery runs. */
#define SCRIPTABLE_ON_CALLER 0u         /* at once, on the calling thread */
#define SCRIPTABLE_ON_LIBRARY_THREAD 1u /* queued for the library's own thread */
#define SCRIPTABLE_HELD 2u              /* kept until ScriptableDeliverHeld */

/* The library's entries, for call counts, last arguments and refusals. */
#define SCRIPTABLE_INIT_APPLICATION 0u
#define SCRIPTABLE_TERM_APPLICATION 1u
#define SCRIPTABLE_TL_USE_INPUT_DESKTOP 2u
#define SCRIPTABLE_CREATE_SVC_NODE 3u
#define SCRIPTABLE_DELETE_SVC_NODE 4u
#define SCRIPTABLE_SVC_NODE_EXISTS 5u
#define SCRIPTABLE_ALLOCATE_MESSAGE 6u
#define SCRIPTABLE_FREE_MESSAGE 7u
#define SCRIPTABLE_ENQUEUE_MESSAGE 8u
#define SCRIPTABLE_ENQUEUE_MESSAGE2 9u
#define SCRIPTABLE_GET_GLOBAL_TIMEOUT 10u
#define SCRIPTABLE_SET_GLOBAL_TIMEOUT 11u
#define SCRIPTABLE_SET_LOCAL_SYS_NAME 12u
#define SCRIPTABLE_QUEUE32_SET_FEATURE_FLAGS 13u
#define SCRIPTABLE_LOCAL_SYS_NAME 14u
#define SCRIPTABLE_QUEUE32_GET_FEATURE_FLAGS 15u
#define SCRIPTABLE_TL_LOCAL_UNIQUE_ID 16u
#define SCRIPTABLE_QUEUE32_LOCAL_MAC_ADDR 17u
#define SCRIPTABLE_ENTRY_COUNT 18u

/* A refusal count that never runs out. */
#define SCRIPTABLE_ALWAYS 0xFFFFFFFFu

/* Kinds of recorded calls. */
#define SCRIPTABLE_RECORD_ENQUEUE 1u  /* EnqueueMessage */
#define SCRIPTABLE_RECORD_ENQUEUE2 2u /* EnqueueMessage2 */
#define SCRIPTABLE_RECORD_TIMEOUT 3u  /* GetGlobalTimeout */

typedef struct ScriptableRecordInfo {
  uint32_t kind;
  /* EnqueueMessage2: its flag; GetGlobalTimeout: the time-out handed in. */
  uint32_t value;
  /* What the entry returned: 1 accepted / 0 refused, or the time-out. */
  uint32_t result;
  /* Bytes recorded: the message (totalSize bytes when the block holds them,
   * else the whole block; none for a null or foreign pointer), or for
   * GetGlobalTimeout the destination and its NUL. */
  uint32_t size;
} ScriptableRecordInfo;

/* Automatic answers to requests (type 0, and authorization requests, type 2)
 * handed to EnqueueMessage whose destination names no node registered here.
 * The answer is a Reply (type 1; type 3 for an authorization request) with
 * the request's names exchanged, its message id, no parameters, delivered to
 * the node named by the request's source. */
typedef struct ScriptableAutoReply {
  uint32_t returnCode;
  uint32_t delivery;          /* SCRIPTABLE_ON_CALLER: inside EnqueueMessage */
  uint32_t ticksBefore;       /* ticks delivered to the requesting node first */
  uint32_t tickMilliseconds;  /* what each of those ticks reports */
  uint32_t silentEvery;       /* 0: answer all; N: leave every Nth unanswered */
  uint32_t delayMilliseconds; /* library thread only: real time before it */
} ScriptableAutoReply;

/* Back to a fresh state: drops queued and held deliveries (freeing their
 * messages), waits for a delivery running on the library thread, stops the
 * ticker and clears records, counters, refusals, the automatic replier, the
 * script and the log. Registered nodes and live message blocks stay. */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableReset(void);
/* Ends the library thread and drops its queue; the next delivery queued for
 * it starts it again. Does nothing when called on the library thread. */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableStop(void);
/* Waits until the library thread has nothing queued (delayed deliveries
 * included) and runs nothing. 1 when idle, 0 when the time ran out or when
 * called on the library thread itself. */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableWaitIdle(uint32_t milliseconds);
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableIsLibraryThread(void);

/* Delivers a copy of `size` bytes (allocated as a message block, owned by the
 * callback) with `value` to the node of that name. The bytes are not checked:
 * tests may deliver malformed messages. Returns 1 when delivered (on the
 * caller) or queued/held, 0 when the node is unknown (on the caller) or an
 * argument is bad. A queued delivery to a node gone by then is dropped. */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableDeliverMessage(const char* node, const void* bytes,
                                                               uint32_t size, uint32_t value,
                                                               uint32_t delivery);
/* A timer tick reporting `milliseconds`; node null: every registered node. */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableDeliverTick(const char* node, uint32_t milliseconds,
                                                            uint32_t delivery);
/* Runs every held delivery, oldest first, on the calling thread; returns how
 * many ran (a delivery to a node gone by then counts as dropped). */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableDeliverHeld(void);
/* Ticks every registered node from the library thread: one tick every
 * `periodMilliseconds` of real time, each reporting `reportedMilliseconds`.
 * A period of 0 stops the ticker. */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetTicker(uint32_t periodMilliseconds,
                                                      uint32_t reportedMilliseconds);

/* Makes the next `count` calls of an entry fail (SCRIPTABLE_ALWAYS: all, 0:
 * none). Entries: SCRIPTABLE_ENQUEUE_MESSAGE (EnqueueMessage and
 * EnqueueMessage2 together: return 0, the caller keeps the message),
 * SCRIPTABLE_ALLOCATE_MESSAGE (returns null), SCRIPTABLE_CREATE_SVC_NODE
 * (returns 0). Refused messages are still recorded. */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableRefuse(uint32_t entry, uint32_t count);
/* Null switches the automatic replier off. */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetAutoReply(const ScriptableAutoReply* config);
/* GetGlobalTimeout returns `value` while enabled, else the time-out given. */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetTimeoutResult(uint32_t enabled, uint32_t value);
/* What SvcNodeExists returns (1 unless set). */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetNodeExistsResult(uint32_t value);

/* Calls of an entry since the last reset, and the last 32-bit argument it got
 * (TLUseInputDesktop's flag, SvcNodeExists' value, AllocateMessage's size,
 * EnqueueMessage2's flag, GetGlobalTimeout's time-out, the Set entries'
 * values). */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableCallCount(uint32_t entry);
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableLastArgument(uint32_t entry);
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableNodeRegistered(const char* node);

/* Records of EnqueueMessage, EnqueueMessage2 and GetGlobalTimeout calls,
 * oldest first. Recording is on unless switched off (benchmarks should: the
 * records grow without bound). */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableSetRecording(uint32_t enabled);
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableRecordCount(void);
/* Fills `info` (may be null) and copies up to `bufferSize` bytes of the
 * record into `buffer`. 1 when the record exists, else 0. */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableGetRecord(uint32_t index,
                                                          ScriptableRecordInfo* info, void* buffer,
                                                          uint32_t bufferSize);
/* Removes the `count` oldest records. */
SCRIPTABLE_API void TALVEN_WINAPI ScriptableDropRecords(uint32_t count);

/* Message blocks allocated and not yet freed (never reset), blocks allocated
 * since the last reset, FreeMessage calls with a pointer that is not a live
 * block of ours (double or foreign frees; they are ignored), and queued or
 * held deliveries dropped because their node was gone. */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableOutstandingMessages(void);
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableAllocatedMessages(void);
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableForeignFrees(void);
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableDroppedDeliveries(void);

/* Loads a script as InitApplication does with WTLIPC_SCRIPT (format: the
 * README beside this library). 0 with the reason on standard error when the
 * file cannot be read or a line is malformed; the old script then stays. */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableLoadScript(const char* path);
/* Starts a new log at `path` (null or empty: no log). 0 when it cannot be
 * created. */
SCRIPTABLE_API uint32_t TALVEN_WINAPI ScriptableSetLogFile(const char* path);

#ifdef __cplusplus
}

#include <vector>

namespace scriptable {

struct Record {
  uint32_t kind = 0;
  uint32_t value = 0;
  uint32_t result = 0;
  std::vector<uint8_t> bytes;
};

// Removes and returns the records so far, oldest first.
inline std::vector<Record> TakeRecords() {
  std::vector<Record> records(ScriptableRecordCount());
  for (uint32_t i = 0; i < records.size(); ++i) {
    ScriptableRecordInfo info{};
    ScriptableGetRecord(i, &info, nullptr, 0);
    records[i].kind = info.kind;
    records[i].value = info.value;
    records[i].result = info.result;
    records[i].bytes.resize(info.size);
    ScriptableGetRecord(i, nullptr, records[i].bytes.data(), info.size);
  }
  ScriptableDropRecords(static_cast<uint32_t>(records.size()));
  return records;
}

}  // namespace scriptable
#endif

#endif
