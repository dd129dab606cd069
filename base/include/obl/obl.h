/* Ombrel: the OS abstraction under the flat libraries (sockets, locks, threads, tick,
 * local time). Plain C interface; sockets are ints (-1 = none), other handles opaque. */
#ifndef OBL_OBL_H
#define OBL_OBL_H

#include <stdarg.h>
#include <stdint.h>
#include <time.h>

#define OBL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start, print, version, time, addresses ---- */

typedef int (*OBL_PrintHook)(const char* format, va_list args);
typedef void (*OBL_VersionFunc)(void* user, const char* name, const char* version);

OBL_API int OBL_Startup(void);
OBL_API int OBL_Cleanup(void);
OBL_API void OBL_SetPrintHook(OBL_PrintHook hook);
OBL_API int OBL_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
OBL_API void OBL_ReportVersion(void* user, OBL_VersionFunc func);
OBL_API void OBL_LocalTime(struct tm* out);
/* Network byte order; all ones for text that is no address. */
OBL_API uint32_t OBL_AddrToU32(const char* dotted);
/* buffer must hold 16 bytes; returns buffer. */
OBL_API char* OBL_U32ToAddr(uint32_t addr, char* buffer);

/* ---- tick and sleep ----
 * The tick is a u32 millisecond count of the monotonic clock; it wraps after ~49.7 days,
 * so compare ticks only through unsigned differences. Tests may replace it. */
typedef uint32_t (*OBL_TickHook)(void);
OBL_API uint32_t OBL_GetTickCount(void);
OBL_API void OBL_SetTickHook(OBL_TickHook hook); /* null restores the monotonic clock */
OBL_API void OBL_Sleep(uint32_t ms);
OBL_API int OBL_GetCurrentThreadId(void);

/* ---- TCP ---- */
OBL_API int OBL_TCPSocket(void);
OBL_API int OBL_SocketProbe(int sock, int timeoutSec, int writeFlag);
OBL_API int OBL_TCPConnectNB(uint32_t addr, uint16_t port);
OBL_API int OBL_TCPConnectProbe(int sock);
OBL_API int OBL_TCPConnectProbeWithErrNo(int sock);
OBL_API int OBL_TCPConnect(uint32_t addr, uint16_t port, int timeoutSec);
OBL_API int OBL_TCPListen(uint16_t port, int backlog);
/* The same on one local address (network byte order); OBL_TCPListen takes every one. */
OBL_API int OBL_TCPListenAddr(uint32_t addr, uint16_t port, int backlog);
OBL_API int OBL_TCPAccept(int listenSock);
OBL_API int OBL_TCPAcceptTimeout(int listenSock, int timeoutSec);
OBL_API int OBL_TCPRecv(int sock, void* buffer, int size, int timeoutSec);
OBL_API int OBL_TCPRecvNB(int sock, void* buffer, int size);
OBL_API int OBL_TCPRecvNB2(int sock, void* buffer, int size);
OBL_API int OBL_TCPGetLocalAddr(int sock, uint32_t* addr, uint16_t* port);
OBL_API int OBL_TCPGetPeerAddr(int sock, uint32_t* addr, uint16_t* port);
OBL_API void OBL_CloseSocket(int sock);
/* Switches a socket between blocking (0) and non-blocking (1) mode: 0 ok, -1 failed. */
OBL_API int OBL_SetNonBlock(int sock, int nonBlock);

/* ---- UDP ---- */
OBL_API int OBL_UDPSocket(void);
OBL_API int OBL_UDPBind(uint32_t addr, uint16_t port);
OBL_API int OBL_UDPSendToNB(int sock, const void* data, int length, uint32_t addr, uint16_t port);
OBL_API int OBL_UDPRecvFromNB(int sock, void* buffer, int size, uint32_t* addr, uint16_t* port);

/* Batches: many datagrams in one system call (sendmmsg, recvmmsg). */
typedef struct OBLUDPOut {
  const void* head; /* the datagram is head, then body; either may be empty */
  int headLength;
  const void* body;
  int bodyLength;
} OBLUDPOut;
/* Sends datagrams[0 .. count) to one peer, in order, in as few calls as the system takes:
 * the number sent (all of them, or those before the first that would block or failed);
 * -1 when the first failed hard (logged like OBL_UDPSendToNB), 0 when it would block. */
OBL_API int OBL_UDPSendToBatchNB(int sock, const OBLUDPOut* datagrams, int count, uint32_t addr, uint16_t port);

/* Sends `length` bytes as datagrams of `segment` bytes each (the last may be shorter), in
 * order, to one peer, with one system call where the system segments datagrams itself
 * (UDP segmentation offload), else in batches: the number of datagrams sent (all of them;
 * with offload it is all or none), 0 when the first would block, -1 when the first failed
 * hard (logged). At most 64 datagrams and 65507 bytes. */
OBL_API int OBL_UDPSendSegmentsNB(int sock, const void* data, int length, int segment, uint32_t addr, uint16_t port);
/* Lets the system hand several datagrams of one sender to one receive call (UDP GRO): a
 * batch receive then reports their common size in `segment`. 0, or -1 where the system
 * has no such thing (receives go on one datagram each). */
OBL_API int OBL_UDPAllowCoalescing(int sock);

typedef struct OBLUDPIn {
  void* buffer; /* filled by the caller */
  int size;
  int length;    /* out: bytes received; -1 when they did not fit (dropped, logged) */
  int segment;   /* out: 0 for one datagram; else the buffer holds datagrams of this many
                    bytes back to back, the last possibly shorter (see OBL_UDPAllowCoalescing) */
  uint32_t addr; /* out: source, network order */
  uint16_t port;
} OBLUDPIn;
/* Receives up to `count` receive calls' worth of datagrams waiting on the socket: how many
 * buffers were filled (0 when none). */
OBL_API int OBL_UDPRecvFromBatchNB(int sock, OBLUDPIn* datagrams, int count);

/* ---- locks and threads ---- */
typedef struct OBLMutex OBLMutex;
typedef struct OBLSem OBLSem;
typedef struct OBLThread OBLThread;
typedef void (*OBLThreadProc)(void* param);

OBL_API OBLMutex* OBLMutex_Create(void);
OBL_API void OBLMutex_Delete(OBLMutex* mutex);
OBL_API void OBLMutex_Lock(OBLMutex* mutex);
OBL_API void OBLMutex_Unlock(OBLMutex* mutex);

OBL_API OBLSem* OBLSem_Create(int initialCount);
OBL_API void OBLSem_Delete(OBLSem* sem);
OBL_API void OBLSem_Pend(OBLSem* sem);
OBL_API void OBLSem_Post(OBLSem* sem);

OBL_API OBLThread* OBLThread_Create(int stackSize, OBLThreadProc proc, void* param);
OBL_API void OBLThread_Join(OBLThread* thread);

#ifdef __cplusplus
}
#endif

#endif
