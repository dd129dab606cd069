// Taking responses, requests, notifies and reports off their queues.
#include <cstdio>

#include "nk/NK.h"
#include "nksession/engine.h"
#include "obl/obl.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Checks shared by the receive calls, then one step: 0 to go on, else the call's result.
int prepare(NK_HANDLE hNK, const char* caller, char** body, int* length) {
  // Each failed check logs the caller's name and returns 2, and a handle that is not online
  // returns 4. Only when every check passes does it run nk::doRun once, so each receive call also
  // drives the session and passes on any nonzero result of that step.
  if (!hNK) {
    nk::log(1, "%s invalid handle.", caller);
    return 2;
  }
  if (!body) {
    nk::log(1, "%s invalid ppMsgBody.", caller);
    return 2;
  }
  if (!length) {
    nk::log(1, "%s invalid piBodyLen.", caller);
    return 2;
  }
  if (hNK->status != nk::kOnline) {
    nk::log(1, "%s invalid status: %d.", caller, hNK->status);
    return 4;
  }
  return nk::doRun(hNK);
}

// Hands out the oldest record of a queue: 0, 1 none, -4 no memory.
int takeHead(NK_HANDLE hNK, MiniList* q, const char* caller, char** body, int* length, int* crypt,
             int* notifyType = nullptr) {
  // The head is removed first and held with a HeldFree deleter for this handle; on a successful
  // return the deleter runs after handOut has produced the body pointer.
  nk::HeldPacketPtr p(static_cast<llNKPacket*>(MiniList_RemoveHead(q)), nk::HeldFree{hNK});
  if (!p) return 1;
  // Filled only when the caller asks for it; the plain receives pass null.
  if (notifyType) *notifyType = llNKPacket_GetNotifyType(p.get());
  char* out = nk::handOut(hNK, p.get(), length, crypt);
  // On failure the packet goes back at the tail, not the head, and release() keeps the deleter off
  // it. The caller sees -4, and a later call can take the record after any records queued in the
  // meantime.
  if (!out) {
    MiniList_AddTail(q, p.release());
    return -4;
  }
  *body = out;
  // The body is logged under the caller's name only once it has been handed out.
  nk::logMessageText(hNK, caller, nullptr, out, *length);
  return 0;
}

}  // namespace

extern "C" {

// The handle is checked before locking because the lock lives in the handle.
int llNK_RecvResponse(NK_HANDLE hNK, uint32_t uiTransID, char** ppMsgBody, int* piBodyLen, int* piCrypt) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  if (int r = prepare(hNK, "llNK_RecvResponse", ppMsgBody, piBodyLen)) return r;
  // Picking the response by uiTransID is left to nk::takeResponse; takeHead is not used here.
  return nk::takeResponse(hNK, uiTransID, ppMsgBody, piBodyLen, piCrypt);
}

int llNK_RecvResponseNoTransID(NK_HANDLE hNK, uint32_t* puiTransID, char** ppMsgBody, int* piBodyLen, int* piCrypt) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  if (!puiTransID) {
    nk::log(1, "llNK_RecvResponseNoTransID invalid puiTransID.");
    return 2;
  }
  if (int r = prepare(hNK, "llNK_RecvResponseNoTransID", ppMsgBody, piBodyLen)) return r;
  // The head is only peeked, to read its transaction ID; takeHead then removes it and runs its
  // deleter, after which p must not be used.
  auto* p = static_cast<llNKPacket*>(MiniList_GetHead(&hNK->responses));
  if (!p) return 1;
  const uint32_t id = llNKPacket_GetTransID(p);
  int r = takeHead(hNK, &hNK->responses, "llNK_RecvResponseNoTransID", ppMsgBody, piBodyLen, piCrypt);
  if (r != 0) return r;
  // On success the matching pending record, if any, is deleted as llNK_CancelResponse does, and
  // *puiTransID is written only then.
  if (void* pending = MiniList_FindNodeByID(&hNK->pending, id))
    nk::deleteNode(hNK, &hNK->pending, static_cast<llNKPacket*>(pending));
  *puiTransID = id;
  return 0;
}

int llNK_RecvRequest(NK_HANDLE hNK, unsigned char* pucSrcType, char* pszSrcID, char** ppMsgBody, int* piBodyLen,
                     uint32_t* puiTransID, int* piCrypt) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  if (!puiTransID) {
    nk::log(1, "llNK_RecvRequest invalid puiTransID.");
    return 2;
  }
  // A source ID buffer is needed only when platformFlag is set, since only then is the platform
  // header copied out.
  if (hNK->platformFlag && !pszSrcID) {
    nk::log(1, "llNK_RecvRequest invalid pszSrcID.");
    return 2;
  }
  if (int r = prepare(hNK, "llNK_RecvRequest", ppMsgBody, piBodyLen)) return r;
  auto* p = static_cast<llNKPacket*>(MiniList_GetHead(&hNK->requests));
  if (!p) return 1;
  const uint32_t id = llNKPacket_GetTransID(p);
  // The header is read from the peeked head before takeHead removes it. pucSrcType is optional,
  // and pszSrcID gets at most NKPKT_PEER_ID_LEN bytes including the NUL, cut short if longer.
  if (hNK->platformFlag) {
    const llNKPacketHeader h = llNKPacket_GetPlatformHeader(p);
    if (pucSrcType) *pucSrcType = h.peerType;
    std::snprintf(pszSrcID, NKPKT_PEER_ID_LEN, "%s", h.peerId);
  }
  int r = takeHead(hNK, &hNK->requests, "llNK_RecvRequest", ppMsgBody, piBodyLen, piCrypt);
  // On 1 or -4, *puiTransID is left untouched.
  if (r == 0) *puiTransID = id;
  return r;
}

int llNK_RecvNotify(NK_HANDLE hNK, char** ppMsgBody, int* piBodyLen, int* piCrypt) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  if (int r = prepare(hNK, "llNK_RecvNotify", ppMsgBody, piBodyLen)) return r;
  return takeHead(hNK, &hNK->notifies, "llNK_RecvNotify", ppMsgBody, piBodyLen, piCrypt);
}

int llNK_RecvNotifyEx(NK_HANDLE hNK, int* piNotifyType, char** ppMsgBody, int* piBodyLen, int* piCrypt) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  if (!piNotifyType) {
    nk::log(1, "llNK_RecvNotifyEx invalid piNotifyType.");
    return 2;
  }
  if (int r = prepare(hNK, "llNK_RecvNotifyEx", ppMsgBody, piBodyLen)) return r;
  // Same path as llNK_RecvNotify but on notifiesEx, with takeHead also filling *piNotifyType from
  // the packet.
  return takeHead(hNK, &hNK->notifiesEx, "llNK_RecvNotifyEx", ppMsgBody, piBodyLen, piCrypt, piNotifyType);
}

int llNK_RecvReport(NK_HANDLE hNK, char** ppMsgBody, int* piBodyLen, int* piCrypt) {
  if (!hNK) return 2;
  Guard g(hNK->lock);
  if (int r = prepare(hNK, "llNK_RecvReport", ppMsgBody, piBodyLen)) return r;
  return takeHead(hNK, &hNK->reports, "llNK_RecvReport", ppMsgBody, piBodyLen, piCrypt);
}

// Drops the ID from both the pending list and the received responses, so a response already queued
// for it is discarded too; an unknown ID changes neither list but is still logged as ok.
void llNK_CancelResponse(NK_HANDLE hNK, uint32_t uiTransID) {
  if (!hNK) return;
  Guard g(hNK->lock);
  if (void* p = MiniList_FindNodeByID(&hNK->pending, uiTransID))
    nk::deleteNode(hNK, &hNK->pending, static_cast<llNKPacket*>(p));
  if (void* p = MiniList_FindNodeByID(&hNK->responses, uiTransID))
    nk::deleteNode(hNK, &hNK->responses, static_cast<llNKPacket*>(p));
  nk::logMessage("[%s] llNK_CancelResponse ok: trans=%u.", hNK->epid.c_str(), uiTransID);
}

// Each try takes and releases the lock inside the llNK_ call, so other threads can use the handle
// during OBL_Sleep(2). It returns the first result other than 1 (queue empty) and has no limit of
// its own.
static int waitNotify(NK_HANDLE hNK, int* type, char** body, int* length, int* crypt) {
  for (;;) {
    int r = type ? llNK_RecvNotifyEx(hNK, type, body, length, crypt) : llNK_RecvNotify(hNK, body, length, crypt);
    if (r != 1) return r;
    OBL_Sleep(2);
  }
}

int NK_RecvNotify(NK_HANDLE hNK, char** ppMsgBody, int* piBodyLen, int* piCrypt) {
  return waitNotify(hNK, nullptr, ppMsgBody, piBodyLen, piCrypt);
}

int NK_RecvNotifyEx(NK_HANDLE hNK, int* piNotifyType, char** ppMsgBody, int* piBodyLen, int* piCrypt) {
  // Also checked here because waitNotify treats a null type as a request for the plain queue;
  // without this check, a null piNotifyType would read notifies instead.
  if (!piNotifyType) return 2;
  return waitNotify(hNK, piNotifyType, ppMsgBody, piBodyLen, piCrypt);
}

// A null body is accepted and ignored; the free is given this handle's headerSize().
void NK_Free(NK_HANDLE hNK, char* pMsgBody) {
  if (!hNK) {
    nk::log(1, "NK_Free invalid handle.");
    return;
  }
  if (!pMsgBody) return;
  llNKPacket_FreeBody(reinterpret_cast<uint8_t*>(pMsgBody), hNK->headerSize());
}

}  // extern "C"
