// Status and parameter calls.
#include <sys/socket.h>

#include <cstring>

#include "nk/NK.h"
#include "nksession/engine.h"

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
}

extern "C" {

// Runs one engine step first so the answer reflects it. A nonzero error wins over the status;
// otherwise online gives 0 and any other status gives 1.
int llNK_GetConnectStatus(NK_HANDLE hNK) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  nk::doRun(hNK);
  if (hNK->error != 0) return hNK->error;
  return hNK->status == nk::kOnline ? 0 : 1;
}

int llNK_Run(NK_HANDLE hNK) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  return nk::doRun(hNK);
}

int llNK_GetPollInfo(NK_HANDLE hNK, int* piSock, int* piEvents) {
  if (!hNK || !piSock || !piEvents) return 2;
  Guard g(hNK->lock);
  *piSock = -1;
  *piEvents = 0;
  // The outputs were preset to no socket and no events, so they are defined even if pollInfo
  // leaves them unset.
  return nk::pollInfo(hNK, piSock, piEvents);
}

void llNK_SetSocketReady(NK_HANDLE hNK) {
  if (!hNK) return;
  Guard g(hNK->lock);
  hNK->readinessByCaller = true;
  hNK->readAhead.note_ready();
}

int llNK_GetTimerInfo(NK_HANDLE hNK, int* piMs) {
  if (!hNK || !piMs) return 2;
  Guard g(hNK->lock);
  *piMs = 0;
  // The preset 0 keeps *piMs defined if timerInfo does not write it.
  return nk::timerInfo(hNK, piMs);
}

int llNK_GetCASAddr(NK_HANDLE hNK, char* pszAddr, unsigned short* pusPort) {
  if (!hNK || !pszAddr || !pusPort) return 2;
  Guard g(hNK->lock);
  // snprintf writes at most 247 bytes including the NUL, so pszAddr must hold that many, and a
  // longer address is cut short.
  std::snprintf(pszAddr, 247, "%s", hNK->casAddr.c_str());
  *pusPort = hNK->casPort;
  return 0;
}

int llNK_IsFixCASAddr(NK_HANDLE hNK, char* pszAddr) {
  // The answer is yes or no, so a null handle gives 0 rather than 2; the address is copied only
  // when it is fixed and a buffer is given.
  if (!hNK) return 0;
  Guard g(hNK->lock);
  if (hNK->fixCASAddr && pszAddr) std::snprintf(pszAddr, 247, "%s", hNK->casAddr.c_str());
  return hNK->fixCASAddr ? 1 : 0;
}

int llNK_GetEPID(NK_HANDLE hNK, char* pszEPID) {
  if (!hNK || !pszEPID) return 2;
  Guard g(hNK->lock);
  // pszEPID must hold 16 bytes; an EPID longer than 15 characters is cut short.
  std::snprintf(pszEPID, 16, "%s", hNK->epid.c_str());
  return 0;
}

int llNK_GetCUID(NK_HANDLE hNK, const char** ppszCUID) {
  if (!hNK || !ppszCUID) return 2;
  Guard g(hNK->lock);
  // The getters from here on answer only while online and return 4 otherwise.
  if (hNK->status != nk::kOnline) return 4;
  // -1 means no CUID has been set; otherwise the handle's own cuid is handed out, not copied.
  if (!hNK->hasCuid) return -1;
  *ppszCUID = hNK->cuid;
  return 0;
}

int llNK_GetIsPlatform(NK_HANDLE hNK, int* piIsPlatform) {
  if (!hNK || !piIsPlatform) return 2;
  Guard g(hNK->lock);
  if (hNK->status != nk::kOnline) return 4;
  *piIsPlatform = hNK->platformFlag;
  return 0;
}

int llNK_GetPriority(NK_HANDLE hNK, int* piPriority) {
  if (!hNK || !piPriority) return 2;
  Guard g(hNK->lock);
  if (hNK->status != nk::kOnline) return 4;
  *piPriority = hNK->priority;
  return 0;
}

int llNK_GetUserIndex(NK_HANDLE hNK, int* piUserIndex) {
  if (!hNK || !piUserIndex) return 2;
  Guard g(hNK->lock);
  if (hNK->status != nk::kOnline) return 4;
  if (!hNK->hasUserIndex) return -1;
  *piUserIndex = hNK->userIndex;
  return 0;
}

void llNK_SetMaxSendListLen(NK_HANDLE hNK, int iLen) {
  if (!hNK) return;
  Guard g(hNK->lock);
  hNK->maxSendList = iLen;
}

void llNK_SetMaxRecvRequestListLen(NK_HANDLE hNK, int iLen) {
  if (!hNK) return;
  Guard g(hNK->lock);
  hNK->maxRecvRequests = iLen;
}

int llNK_SetHoldFun(NK_HANDLE hNK, NK_HoldFun fun, void* context) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  return nk::setHoldFun(hNK, fun, context);
}

void llNK_SetRequestTimeOut(NK_HANDLE hNK, int iMs) {
  if (!hNK) return;
  Guard g(hNK->lock);
  hNK->requestTimeoutMs = static_cast<uint32_t>(iMs);
}

void llNK_SetSessionTimeOut(NK_HANDLE hNK, int iMs) {
  if (!hNK) return;
  Guard g(hNK->lock);
  hNK->sessionTimeoutMs = static_cast<uint32_t>(iMs);
  // The keepalive is a third of the session timeout by integer division: 30000 gives 10000, and
  // 100 gives 33.
  hNK->keepaliveMs = static_cast<uint32_t>(iMs / 3);
}

int NK_GetDNSStatus(NK_HANDLE hNK) {
  if (!hNK) return -1;
  Guard g(hNK->lock);
  return hNK->dnsStatus;
}

void NK_SetRecvBufferSize(NK_HANDLE hNK, int iBytes) {
  if (!hNK) return;
  Guard g(hNK->lock);
  // Applies only to an open socket: before one exists the size is not kept for later, and
  // setsockopt's result is ignored.
  if (hNK->sock >= 0) setsockopt(hNK->sock, SOL_SOCKET, SO_RCVBUF, &iBytes, sizeof iBytes);
}

void NK_SetSendBufferSize(NK_HANDLE hNK, int iBytes) {
  if (!hNK) return;
  Guard g(hNK->lock);
  if (hNK->sock >= 0) setsockopt(hNK->sock, SOL_SOCKET, SO_SNDBUF, &iBytes, sizeof iBytes);
}

void NK_Stop(NK_HANDLE hNK) {
  if (!hNK) return;
  Guard g(hNK->lock);
  // Stopping is recorded as the handle's error through nk::setError; nothing is closed here.
  nk::setError(hNK, nk::kErrStopped);
}

}  // extern "C"
