// Sending requests, responses and notifies; the blocking request form.
#include "nk/NK.h"
#include "nksession/engine.h"
#include "obl/obl.h"

extern "C" {

// Both request forms pass true and 0 as the last two arguments; the domain-road form differs only
// in passing 1, and the road string in place of the destination ID.
int llNK_SendRequest(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen, int iCrypt,
                     uint32_t* puiTransID) {
  return nk::doSendRequest(hNK, iDstType, pszDstID, pMsgBody, iBodyLen, iCrypt, puiTransID, true, 0);
}

int llNK_SendRequestWithDomainRoad(NK_HANDLE hNK, int iDstType, const char* pszDomainRoad, const char* pMsgBody,
                                   int iBodyLen, int iCrypt, uint32_t* puiTransID) {
  return nk::doSendRequest(hNK, iDstType, pszDomainRoad, pMsgBody, iBodyLen, iCrypt, puiTransID, true, 1);
}

// Passes false where the other request forms pass true; doSendRequest still writes a transaction
// ID, so a local id takes it and is then dropped.
int llNK_SendRequestNoResponse(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen,
                               int iCrypt) {
  uint32_t id = 0;
  return nk::doSendRequest(hNK, iDstType, pszDstID, pMsgBody, iBodyLen, iCrypt, &id, false, 0);
}

// Responses and notifies share doSendResponse. A response carries the caller's uiTransID and
// NKPKT_MSG_RESPONSE, a notify carries 0 as the ID and NKPKT_MSG_NOTIFY, and the last string is
// the caller's name.
int llNK_SendResponse(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen,
                      uint32_t uiTransID, int iCrypt) {
  return nk::doSendResponse(hNK, iDstType, pszDstID, pMsgBody, iBodyLen, iCrypt, uiTransID, 0, NKPKT_MSG_RESPONSE,
                            "llNK_SendResponse");
}

int llNK_SendNotify(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen, int iCrypt) {
  return nk::doSendResponse(hNK, iDstType, pszDstID, pMsgBody, iBodyLen, iCrypt, 0, 0, NKPKT_MSG_NOTIFY,
                            "llNK_SendNotify");
}

// The 1 after the transaction ID marks the domain-road forms, as in the request pair.
int llNK_SendNotifyWithDomainRoad(NK_HANDLE hNK, int iDstType, const char* pszDomainRoad, const char* pMsgBody,
                                  int iBodyLen, int iCrypt) {
  return nk::doSendResponse(hNK, iDstType, pszDomainRoad, pMsgBody, iBodyLen, iCrypt, 0, 1, NKPKT_MSG_NOTIFY,
                            "llNK_SendNotifyWithDomainRoad");
}

int llNK_SendNotifyEx(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen, int iCrypt,
                      int iNotifyType) {
  // Only notify types 5 to 7 inclusive go out; 4 or 8, for example, return 2 before doSendResponse
  // is reached. The type then fills the slot that plain notifies fill with NKPKT_MSG_NOTIFY.
  if (iNotifyType < 5 || iNotifyType > 7) {
    nk::log(1, "llNK_SendNotifyEx invalid iNotifyType:%d.", iNotifyType);
    return 2;
  }
  return nk::doSendResponse(hNK, iDstType, pszDstID, pMsgBody, iBodyLen, iCrypt, 0, 0, iNotifyType,
                            "llNK_SendNotifyEx");
}

int llNK_SendNotifyExWithDomainRoad(NK_HANDLE hNK, int iDstType, const char* pszDomainRoad, const char* pMsgBody,
                                    int iBodyLen, int iCrypt, int iNotifyType) {
  if (iNotifyType < 5 || iNotifyType > 7) {
    nk::log(1, "llNK_SendNotifyExWithDomainRoad invalid iNotifyType:%d.", iNotifyType);
    return 2;
  }
  return nk::doSendResponse(hNK, iDstType, pszDomainRoad, pMsgBody, iBodyLen, iCrypt, 0, 1, iNotifyType,
                            "llNK_SendNotifyExWithDomainRoad");
}

// Sleeps with OBL_Sleep(2) while llNK_RecvResponse returns 1, and returns the first other result;
// the handle's lock is held only during each try.
static int waitResponse(NK_HANDLE hNK, uint32_t id, char** ppRspBody, int* piRspLen, int* piRspCrypt) {
  for (;;) {
    int r = llNK_RecvResponse(hNK, id, ppRspBody, piRspLen, piRspCrypt);
    if (r != 1) return r;
    OBL_Sleep(2);
  }
}

int NK_SendRequest(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen,
                   char** ppRspBody, int* piRspLen, int iCrypt, int* piRspCrypt) {
  uint32_t id = 0;
  int r = llNK_SendRequest(hNK, iDstType, pszDstID, pMsgBody, iBodyLen, iCrypt, &id);
  // A failed send returns its code at once; only a request that was accepted, and so had its ID
  // filled in, is waited for.
  return r ? r : waitResponse(hNK, id, ppRspBody, piRspLen, piRspCrypt);
}

int NK_SendRequestWithDomainRoad(NK_HANDLE hNK, int iDstType, const char* pszDomainRoad, const char* pMsgBody,
                                 int iBodyLen, char** ppRspBody, int* piRspLen, int iCrypt, int* piRspCrypt) {
  uint32_t id = 0;
  int r = llNK_SendRequestWithDomainRoad(hNK, iDstType, pszDomainRoad, pMsgBody, iBodyLen, iCrypt, &id);
  return r ? r : waitResponse(hNK, id, ppRspBody, piRspLen, piRspCrypt);
}

}  // extern "C"
