/* The binary interface of the messaging library WTLIPC32: the entry points
 * every implementation exports and the node callback it calls. Shared by the
 * run-time binding and by our own implementations of the library. */
#ifndef TALVEN_MESSAGING_IPC_ABI_H
#define TALVEN_MESSAGING_IPC_ABI_H

#include <stdint.h>

#include "platform/native_abi.h"

#ifndef WTLIPC32_API
#define WTLIPC32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes the messaging layer itself gives a request, in its reply's
 * return code; every value from WTLIPC_RC_LAYER_FAILURE up is a failure of
 * the messaging layer, every value below it the answering node's own. The
 * networked implementation ends a request with 3 to 7 at once instead of
 * letting it wait for its time-out. */
enum WtlipcReturnCode : uint32_t {
  WTLIPC_RC_LAYER_FAILURE = 0xFFFF0000u,
  /* Not sent: the request could not be built or handed over. */
  WTLIPC_RC_NOT_SENT = 0xFFFF0000u,
  /* The answer of a node that takes no requests (it only sends). */
  WTLIPC_RC_NOT_HANDLED = 0xFFFF0001u,
  /* No reply within the time-out. */
  WTLIPC_RC_TIMED_OUT = 0xFFFF0002u,
  /* Nobody serves the destination (the server reports no responders). */
  WTLIPC_RC_NO_RESPONDER = 0xFFFF0003u,
  /* The connection to the server is down, or the request could not be sent. */
  WTLIPC_RC_NOT_CONNECTED = 0xFFFF0004u,
  /* The server refused the request for lack of permission on its subject. */
  WTLIPC_RC_NOT_PERMITTED = 0xFFFF0005u,
  /* The destination name is malformed ("X::Y", an empty type or address). */
  WTLIPC_RC_BAD_DESTINATION = 0xFFFF0006u,
  /* A reply came that the addressed system did not sign (its key in the
   * known systems file): it was not delivered, and the request ended. */
  WTLIPC_RC_UNTRUSTED_REPLY = 0xFFFF0007u
};

/* What a return code of the messaging layer means, one line without a
 * final stop; "the destination" stands for the node the request went to.
 * Null for any other code. */
static inline const char* WtlipcReturnCodeText(uint32_t code) {
  switch (code) {
    case WTLIPC_RC_NOT_SENT:
      return "the messaging library did not take the command";
    case WTLIPC_RC_NOT_HANDLED:
      return "the destination takes no commands";
    case WTLIPC_RC_TIMED_OUT:
      return "no reply from the destination in time";
    case WTLIPC_RC_NO_RESPONDER:
      return "no one serves the destination";
    case WTLIPC_RC_NOT_CONNECTED:
      return "not connected to the messaging server";
    case WTLIPC_RC_NOT_PERMITTED:
      return "the messaging server does not permit sending to the destination";
    case WTLIPC_RC_BAD_DESTINATION:
      return "the address is malformed";
    case WTLIPC_RC_UNTRUSTED_REPLY:
      return "a reply not signed by the key known for the destination was refused";
    default:
      return 0;
  }
}

/* What the check of a received request's signature found, as
 * WtlipcRequestSigner, WtlipcPeekRequestSigner and WtlipcClaimRequest
 * report it. */
enum WtlipcSignerFinding : uint32_t {
  /* Signed by a key this system knows, whose name is given. */
  WTLIPC_SIGNER_VERIFIED = 0,
  WTLIPC_SIGNER_UNSIGNED = 1,
  /* Signed by a key this system does not know; its public key is given. */
  WTLIPC_SIGNER_UNKNOWN_KEY = 2,
  /* The signature does not match: altered, or malformed. */
  WTLIPC_SIGNER_BAD_SIGNATURE = 3,
  /* Signed too long ago, or in the future. */
  WTLIPC_SIGNER_EXPIRED = 4,
  /* A copy of a request already taken. */
  WTLIPC_SIGNER_REPLAYED = 5,
  /* No such request (its way back is gone). */
  WTLIPC_SIGNER_UNKNOWN = 6,
  /* Too many requests of that key still valid to tell a copy from a new
   * one, so refused. */
  WTLIPC_SIGNER_BUSY = 7,
  /* Signed before this process started, so perhaps taken already by the
   * one before it. */
  WTLIPC_SIGNER_BEFORE_START = 8
};

/* A finding as one word: "verified", "unsigned", "unknown-key",
 * "bad-signature", "expired", "replayed", "unknown", "busy",
 * "before-start"; "unknown" for any other value too. */
static inline const char* WtlipcSignerFindingText(uint32_t finding) {
  static const char* const kWords[] = {"verified",      "unsigned", "unknown-key",
                                       "bad-signature", "expired",  "replayed",
                                       "unknown",       "busy",     "before-start"};
  return finding < sizeof kWords / sizeof kWords[0] ? kWords[finding] : "unknown";
}

/* Whether the signature of a request with this finding holds, so that the
 * key's name names who made it: for 4, 5, 7 and 8 as for 0. */
static inline int WtlipcSignatureHolds(uint32_t finding) {
  return finding == WTLIPC_SIGNER_VERIFIED || finding == WTLIPC_SIGNER_EXPIRED ||
         finding == WTLIPC_SIGNER_REPLAYED || finding == WTLIPC_SIGNER_BUSY ||
         finding == WTLIPC_SIGNER_BEFORE_START;
}

/* Called with an inbound message (owned by the callee from then on) and the
 * library's value, or with a null message for a timer tick whose value is the
 * number of milliseconds since the previous tick. Returns 0. */
typedef int32_t(TALVEN_WINAPI* NodeCallbackFn)(void* context, void* message, uint32_t value);

typedef int32_t(TALVEN_WINAPI* InitApplicationFn)(void);
typedef int32_t(TALVEN_WINAPI* TermApplicationFn)(void);
typedef int32_t(TALVEN_WINAPI* TLUseInputDesktopFn)(uint32_t flag);
typedef uint32_t(TALVEN_WINAPI* CreateSvcNodeFn)(const char* name, void* context,
                                                 NodeCallbackFn callback);
typedef int32_t(TALVEN_WINAPI* DeleteSvcNodeFn)(const char* name);
typedef uint32_t(TALVEN_WINAPI* SvcNodeExistsFn)(uintptr_t value);
typedef void*(TALVEN_WINAPI* AllocateMessageFn)(uint32_t size);
typedef void(TALVEN_WINAPI* FreeMessageFn)(void* message);
typedef int32_t(TALVEN_WINAPI* EnqueueMessageFn)(void* message);
typedef int32_t(TALVEN_WINAPI* EnqueueMessage2Fn)(void* message, uint32_t flag);
typedef uint32_t(TALVEN_WINAPI* GetGlobalTimeoutFn)(const char* destination, uint32_t timeout);
typedef void(TALVEN_WINAPI* SetGlobalTimeoutFn)(uint32_t value);
typedef void(TALVEN_WINAPI* SetLocalSysNameFn)(uint32_t value);
typedef void(TALVEN_WINAPI* Queue32SetFeatureFlagsFn)(uint32_t value);
typedef uint32_t(TALVEN_WINAPI* LocalSysNameFn)(void);
typedef uint32_t(TALVEN_WINAPI* Queue32GetFeatureFlagsFn)(void);
typedef uint32_t(TALVEN_WINAPI* TLLocalUniqueIDFn)(void);
typedef const uint8_t*(TALVEN_WINAPI* Queue32LocalMACAddrFn)(void);

/* Extensions of our networked implementation, looked up by name like the
 * optional entries; other implementations lack them.
 * WtlipcLocalSystemName writes this system's name, zero-terminated, when it
 * fits `size` bytes, and returns its length without the zero byte (0 when
 * unknown). WtlipcIsLocalAddress returns 1 when this system answers to the
 * network address TYPE::ADDRESS, else 0. */
typedef uint32_t(TALVEN_WINAPI* WtlipcLocalSystemNameFn)(char* buffer, uint32_t size);
typedef uint32_t(TALVEN_WINAPI* WtlipcIsLocalAddressFn)(const char* type, const char* address);
/* WtlipcCheckConfiguration reads and checks a configuration file without
 * connecting anywhere (`table` null or empty: the keys are at the top level,
 * else in that table of the file), writes each problem as one line
 * "PREFIXFILE:LINE: KEY: problem" to standard error (`linePrefix` may be
 * null, as "") and returns the number of
 * problems, 0 for a valid file. WtlipcDroppedMessages returns how many
 * malformed messages from the network were dropped, plus the bursts of
 * messages the client dropped because a node's buffer was full. */
typedef uint32_t(TALVEN_WINAPI* WtlipcCheckConfigurationFn)(const char* path, const char* table,
                                                            const char* linePrefix);
typedef uint32_t(TALVEN_WINAPI* WtlipcDroppedMessagesFn)(void);
/* WtlipcRequestExpired returns 1 when the sender of a request this process
 * received (by the message id it reached its node with) has stopped waiting
 * for the reply, allowing for the configured clock skew; 0 while it waits,
 * or when the request carried no deadline. */
typedef uint32_t(TALVEN_WINAPI* WtlipcRequestExpiredFn)(uint32_t messageId);
/* WtlipcConfigurationAuthenticates returns 1 when the configuration (as for
 * WtlipcCheckConfiguration) names a way for the client to authenticate
 * itself (credentials, NKey, user and password, or a TLS client
 * certificate), 0 when it connects as anyone (or cannot be read). */
typedef uint32_t(TALVEN_WINAPI* WtlipcConfigurationAuthenticatesFn)(const char* path,
                                                                    const char* table);

/* WtlipcStartProblem writes, after the library could not start (so that no
 * node could be created), one line that names the messaging server(s) and
 * why they were not reached (connection refused, no route or time-out, TLS,
 * authentication, configuration), zero-terminated when it fits `size` bytes,
 * and returns its length without the zero byte; 0 when the library started
 * or knows no reason. */
typedef uint32_t(TALVEN_WINAPI* WtlipcStartProblemFn)(char* buffer, uint32_t size);

/* WtlipcRequestSigner tells who signed a request this process received (by
 * the message id it reached its node with), as the library's signing
 * settings let it tell: a WtlipcSignerFinding. For VERIFIED it writes the
 * key's name into `buffer`, for UNKNOWN_KEY its public key (64 hexadecimal
 * digits), and for the findings whose signature holds
 * (WtlipcSignatureHolds) the name of the key that made it. The name is
 * written, zero-terminated, only when it fits `size` bytes (at most 65 are
 * needed). Asking takes the request's nonce (as WtlipcClaimRequest), unless
 * it was taken already: a copy of it then finds REPLAYED.
 * WtlipcPeekRequestSigner tells the same without taking the nonce: VERIFIED
 * then means the signature holds and the request is valid, its nonce still
 * to be claimed. WtlipcClaimRequest takes the nonce of a request found
 * VERIFIED, once, and returns what that found: VERIFIED taken (also when
 * asked again for the same request), REPLAYED a copy, BUSY, or EXPIRED no
 * longer valid; for a request not found VERIFIED it returns its finding
 * unchanged. A program that peeks, decides, and
 * claims only what it will carry out lets no refused request use up the
 * requests its key may have valid at once; a program that never asks takes
 * no nonces. */
typedef uint32_t(TALVEN_WINAPI* WtlipcRequestSignerFn)(uint32_t messageId, char* buffer,
                                                       uint32_t size);
typedef uint32_t(TALVEN_WINAPI* WtlipcPeekRequestSignerFn)(uint32_t messageId, char* buffer,
                                                           uint32_t size);
typedef uint32_t(TALVEN_WINAPI* WtlipcClaimRequestFn)(uint32_t messageId);

/* Prototypes for implementations of the library. Programs never link against
 * it: they bind every entry by name at run time. */
WTLIPC32_API int32_t TALVEN_WINAPI InitApplication(void);
WTLIPC32_API int32_t TALVEN_WINAPI TermApplication(void);
WTLIPC32_API int32_t TALVEN_WINAPI TLUseInputDesktop(uint32_t flag);
WTLIPC32_API uint32_t TALVEN_WINAPI CreateSvcNode(const char* name, void* context,
                                                  NodeCallbackFn callback);
WTLIPC32_API int32_t TALVEN_WINAPI DeleteSvcNode(const char* name);
WTLIPC32_API uint32_t TALVEN_WINAPI SvcNodeExists(uintptr_t value);
WTLIPC32_API void* TALVEN_WINAPI AllocateMessage(uint32_t size);
WTLIPC32_API void TALVEN_WINAPI FreeMessage(void* message);
WTLIPC32_API int32_t TALVEN_WINAPI EnqueueMessage(void* message);
WTLIPC32_API int32_t TALVEN_WINAPI EnqueueMessage2(void* message, uint32_t flag);
WTLIPC32_API uint32_t TALVEN_WINAPI GetGlobalTimeout(const char* destination, uint32_t timeout);
WTLIPC32_API void TALVEN_WINAPI SetGlobalTimeout(uint32_t value);
WTLIPC32_API void TALVEN_WINAPI SetLocalSysName(uint32_t value);
WTLIPC32_API void TALVEN_WINAPI Queue32SetFeatureFlags(uint32_t value);
WTLIPC32_API uint32_t TALVEN_WINAPI LocalSysName(void);
WTLIPC32_API uint32_t TALVEN_WINAPI Queue32GetFeatureFlags(void);
WTLIPC32_API uint32_t TALVEN_WINAPI TLLocalUniqueID(void);
WTLIPC32_API const uint8_t* TALVEN_WINAPI Queue32LocalMACAddr(void);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcLocalSystemName(char* buffer, uint32_t size);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcIsLocalAddress(const char* type, const char* address);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcCheckConfiguration(const char* path, const char* table,
                                                             const char* linePrefix);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcDroppedMessages(void);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcRequestExpired(uint32_t messageId);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcConfigurationAuthenticates(const char* path,
                                                                     const char* table);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcStartProblem(char* buffer, uint32_t size);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcRequestSigner(uint32_t messageId, char* buffer,
                                                        uint32_t size);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcPeekRequestSigner(uint32_t messageId, char* buffer,
                                                            uint32_t size);
WTLIPC32_API uint32_t TALVEN_WINAPI WtlipcClaimRequest(uint32_t messageId);

#ifdef __cplusplus
}
#endif

#endif
