#pragma once
// MS, the device signalling session: one TCP session of the producer with the access
// server ("POST /PAS" registration, then encrypted command packets both ways). No thread:
// every call takes the session lock once and runs at most one non-blocking step. Callers
// hold the producer's instance lock first (lock order: instance, then session).
//
// Results of the calls, besides the session's error numbers (negative, table in
// ms_session.h): 0 done; 1 nothing yet / not registered / send queue full; 2 the access
// server's name is not resolved yet; 3 (MS_RecvResponse) no response within 30 s.
#include <cstdint>

namespace zrp::ms {

struct MS;

inline constexpr const char* kVersion = "v2.2021.1.26";

struct CreateArgs {
  const char* addr = nullptr;  // access server: dotted address or host name, under 64 characters
  uint16_t port = 0;
  const uint8_t* pswHash = nullptr;  // 16 bytes
  const char* puid = nullptr;
  int servPort = 0;
  const char* host = nullptr;            // Host line of the post, or null
  const char* producerId = nullptr;      // five digits
  const uint8_t* producerPsw = nullptr;  // 64 bytes
  int keyResNum = 0;
  const char* devId = nullptr;
  const char* type = nullptr;  // "ENC" or "WENC"
  const char* model = nullptr;
  const char* hardType = nullptr;
  const char* hardVer = nullptr;
  const char* softVer = nullptr;
  bool fixAddr = false;
  int keepAlive = -1;  // KeepAlive attribute; -1: not sent
};

MS* MS_Create(const CreateArgs& a);
void MS_Delete(MS* s);
// Charging what the session holds for its caller (the platform's messages not yet taken
// and the one being received, the messages queued to be sent): `fun` runs under the
// session lock with bytes > 0 before that many are allocated (0 allows, anything else
// refuses) and bytes < 0 when they go; a body handed out by a receive is the caller's from
// then on. A received message refused ends the session with -7, as a failed allocation
// does; a send refused returns -7 and queues nothing. 0 set; -2 null session; 1 when the
// session holds something already.
using HoldFun = int (*)(void* context, long long bytes);
int MS_SetHoldFun(MS* s, HoldFun fun, void* context);
int MS_GetConnectStatus(MS* s);
int MS_Run(MS* s);

// For a caller that sleeps between steps instead of stepping on a clock: 0 with the socket
// and what its readiness brings (kWaitRead, kWaitWrite); 1 no socket to wait on (the access
// server's name not resolved yet): step on a clock; 3 the next step has work at once (a
// connection to make, received requests or notifies not yet taken, or a response filed
// since the last call that nobody has taken); the session's error once it has failed. Keepalives
// and time-outs still need a step now and then.
inline constexpr int kWaitRead = 1;
inline constexpr int kWaitWrite = 2;
int MS_GetPollInfo(MS* s, int* sock, int* events);

// Sends queue one packet (CtrlFlag 0..3); out trans receives the request's id.
int MS_SendRequest(MS* s, int idType, const char* dstId, const char* msg, int len, uint32_t* trans, int crypt);
int MS_SendRequestWithDomainRoad(MS* s, int idType, const char* road, const char* msg, int len, uint32_t* trans,
                                 int crypt);
int MS_SendResponse(MS* s, const char* msg, int len, uint32_t trans, int crypt);
int MS_SendNotify(MS* s, const char* msg, int len, int crypt);
int MS_SendNotifyEx(MS* s, const char* msg, int len, int type, int crypt);
int MS_SendNotifyWithDst(MS* s, int idType, const char* dstId, const char* msg, int len, int type, int crypt);
int MS_SendNotifyWithDomainRoad(MS* s, int idType, const char* road, const char* msg, int len, int type, int crypt);
int MS_SendReport(MS* s, const char* msg, int len, int crypt);

// Receives hand out a NUL-terminated text (len = padded body length, crypt = its
// CtrlFlag), released with MS_Free. They make no step of their own: they take what the
// last step (MS_Run, MS_GetConnectStatus) has received.
int MS_RecvRequest(MS* s, char** msg, int* len, uint32_t* trans, int* crypt);
int MS_RecvResponse(MS* s, char** msg, int* len, uint32_t trans, int* crypt);
int MS_RecvNotify(MS* s, char** msg, int* len, int* crypt);
void MS_Free(MS* s, char* msg);

using VersionPrint = void (*)(void* context, const char* name, const char* version);
void MS_ReportVersion(void* context, VersionPrint print);

}  // namespace zrp::ms
