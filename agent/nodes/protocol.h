// What "SvcMgr" understands: its command codes, the return codes of its
// replies and the layout of the status reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace agent {

inline constexpr const char* kSvcMgrNodeName = "SvcMgr";
// The same bases, read only: status and list, never a start or stop, so that
// the server's permissions can let observers ask without letting them act.
inline constexpr const char* kSvcStatNodeName = "SvcStat";

// Command codes.
inline constexpr uint32_t kCommandStart = 0x101;
inline constexpr uint32_t kCommandStop = 0x102;
inline constexpr uint32_t kCommandStatus = 0x103;
// Every base of this system with its state; no request parameter.
inline constexpr uint32_t kCommandList = 0x105;

// Return codes. All lie below the messaging layer's own range (0xFFFF0000).
inline constexpr uint32_t kReturnDone = 0;
inline constexpr uint32_t kReturnMalformed = 1;
inline constexpr uint32_t kReturnUnknownBase = 2;
inline constexpr uint32_t kReturnStartFailed = 3;
inline constexpr uint32_t kReturnStopFailed = 4;
// The backend's error begins with kNotPermittedPrefix (backend.h).
inline constexpr uint32_t kReturnNotPermitted = 5;
inline constexpr uint32_t kReturnUnknownCommand = 6;
// Too many commands wait for this base already (kMaxQueuedCommands).
inline constexpr uint32_t kReturnBusy = 7;
// Its sender had stopped waiting before the command's turn came: not carried
// out, so that a command reported as timed out never happens later.
inline constexpr uint32_t kReturnExpired = 8;
inline constexpr size_t kMaxQueuedCommands = 128;

// Reply parameter 0 of a start or stop, when there is something to say: a
// short text (at most kMaxNoteLength bytes, no zero byte, no control
// character) with the reason of a failure, or kNoteAlreadyRunning /
// kNoteAlreadyStopped for a success that changed nothing. Peers that do not
// know it ignore it.
inline constexpr size_t kMaxNoteLength = 200;
inline constexpr const char* kNoteAlreadyRunning = "already running";
inline constexpr const char* kNoteAlreadyStopped = "already stopped";

// A base name is 1 to 255 bytes; parameter 0 carries it and one zero byte.
inline constexpr uint32_t kMaxBaseNameLength = 255;

// Status reply parameter 0: the state as a 32-bit little-endian value.
inline constexpr uint32_t kStatusStopped = 0;
inline constexpr uint32_t kStatusRunning = 1;
inline constexpr uint32_t kStatusPartial = 2;
// In a list only: the base's queue was full, its state was not asked.
inline constexpr uint32_t kStatusBusy = 3;

// List reply. Parameter 0: the number of configured bases (32-bit
// little-endian), then this system's name (no zero byte; empty when the
// messaging library does not tell it). Parameters 1 to n, one per base in
// name order: state, process id count c, c process ids (each 32-bit
// little-endian), then the base name (1 to 255 bytes, no zero byte). Records
// stop before the reply would pass kMaxListReplyBytes, so that it always
// fits a message; the count in parameter 0 then tells how many were left out.
inline constexpr uint32_t kListRecordHeaderSize = 8;
inline constexpr size_t kMaxListReplyBytes = 256 * 1024;

}  // namespace agent
