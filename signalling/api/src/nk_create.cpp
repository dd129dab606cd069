// Creating and deleting handles, non-blocking and blocking.
#include "nk/NK.h"
#include "nksession/engine.h"
#include "obl/obl.h"

namespace {

// Builds the create arguments shared by the direct and proxy forms; value-initialising `a` leaves
// every field not set here zeroed, so the proxy fields stay empty unless llNK_CreateByProxy fills
// them.
nk::CreateArgs args(const char* casAddr, unsigned short casPort, const char* userId, const unsigned char* hash,
                    const char* epid, const char* area, const char* clientType, const char* userData, int fix,
                    const char* host) {
  nk::CreateArgs a{};
  a.casAddr = casAddr;
  a.casPort = casPort;
  a.userId = userId;
  a.passwordHash = hash;
  a.epid = epid;
  a.areaCode = area;
  a.clientType = clientType;
  a.userData = userData;
  a.fixCASAddr = fix;
  // An empty host name is passed on as null, so "" and null reach nk::doCreate the same way.
  a.host = (host && host[0]) ? host : nullptr;
  return a;
}

// Hands the new instance out as the caller's handle; reached only after nk::doCreate returned 0,
// so it always reports success.
int finish(nk::Instance* in, NK_HANDLE* phNK) {
  *phNK = static_cast<llNKInstance*>(in);
  return 0;
}

// Polls the connect status until it is no longer "connecting"; deletes a failed handle.
int waitConnected(NK_HANDLE* phNK) {
  // The loop has no limit of its own: it ends only when the connect status leaves 1 ("not yet"),
  // so how long it waits is up to the session's own time-outs.
  for (;;) {
    int s = llNK_GetConnectStatus(*phNK);
    if (s == 0) return 0;
    // Any status other than 0 or 1 is a failure: the handle is deleted and *phNK cleared so the
    // caller is never left holding a freed handle, and the status is returned as is.
    if (s != 1) {
      nk::log(1, "NK_Create llNK_GetConnectStatus failed: %d.", s);
      NK_Delete(*phNK);
      *phNK = nullptr;
      return s;
    }
    OBL_Sleep(2);
  }
}

}  // namespace

extern "C" {

int llNK_Create(const char* pszCASAddr, unsigned short usCASPort, const char* pszUserID,
                const unsigned char* binPasswordHash, const char* pszEPID, const char* pszAreaCode,
                const char* pszClientType, const char* pszUserData, int bFixCASAddr, const char* pszHost,
                NK_HANDLE* phNK) {
  // The out-pointer is cleared before anything can fail, so every non-zero result leaves the
  // caller with null.
  if (!phNK) return 2;
  *phNK = nullptr;
  nk::Instance* in = nullptr;
  int r = nk::doCreate(args(pszCASAddr, usCASPort, pszUserID, binPasswordHash, pszEPID, pszAreaCode, pszClientType,
                            pszUserData, bFixCASAddr, pszHost),
                       &in);
  // A non-zero result from nk::doCreate is returned unchanged and no handle is handed out.
  return r ? r : finish(in, phNK);
}

int llNK_CreateByProxy(const char* pszCASAddr, unsigned short usCASPort, const char* pszUserID,
                       const unsigned char* binPasswordHash, const char* pszEPID, const char* pszAreaCode,
                       const char* pszClientType, const char* pszUserData, int bFixCASAddr, const char* pszHost,
                       const char* pszProxyType, const char* pszProxyAddr, unsigned short usProxyPort,
                       const char* pszProxyUsername, const char* pszProxyPassword, NK_HANDLE* phNK) {
  if (!phNK) return 2;
  *phNK = nullptr;
  nk::CreateArgs a = args(pszCASAddr, usCASPort, pszUserID, binPasswordHash, pszEPID, pszAreaCode, pszClientType,
                          pszUserData, bFixCASAddr, pszHost);
  // Set after args() because args() leaves byProxy false.
  a.byProxy = true;
  a.proxyType = pszProxyType;
  a.proxyAddr = pszProxyAddr;
  a.proxyPort = usProxyPort;
  a.proxyUser = pszProxyUsername;
  a.proxyPassword = pszProxyPassword;
  nk::Instance* in = nullptr;
  int r = nk::doCreate(a, &in);
  return r ? r : finish(in, phNK);
}

NK_HANDLE llNK_CreateWithoutChat(int sock, int iKeepaliveInterval, int iConnectTimeOut, int iIsPlatform,
                                 const unsigned char key[16], const char* epid) {
  // No result code here: the caller gets the instance itself, or whatever nk::createWithoutChat
  // returned.
  return static_cast<llNKInstance*>(
      nk::createWithoutChat(sock, iKeepaliveInterval, iConnectTimeOut, iIsPlatform, key, epid));
}

int NK_Create(const char* pszCASAddr, unsigned short usCASPort, const char* pszUserID,
              const unsigned char* binPasswordHash, const char* pszEPID, const char* pszAreaCode,
              const char* pszClientType, const char* pszUserData, int bFixCASAddr, const char* pszHost,
              NK_HANDLE* phNK) {
  // The blocking forms return -4 both for a null out-pointer and for any failure of the
  // non-blocking create, so that call's own code is not passed on.
  if (!phNK) return -4;
  *phNK = nullptr;
  if (llNK_Create(pszCASAddr, usCASPort, pszUserID, binPasswordHash, pszEPID, pszAreaCode, pszClientType, pszUserData,
                  bFixCASAddr, pszHost, phNK) != 0) {
    nk::log(1, "NK_Create llNK_Create failed.");
    return -4;
  }
  // Returns 0 once online; on failure the handle is already deleted and *phNK is null.
  return waitConnected(phNK);
}

int NK_CreateByProxy(const char* pszCASAddr, unsigned short usCASPort, const char* pszUserID,
                     const unsigned char* binPasswordHash, const char* pszEPID, const char* pszAreaCode,
                     const char* pszClientType, const char* pszUserData, int bFixCASAddr, const char* pszHost,
                     const char* pszProxyType, const char* pszProxyAddr, unsigned short usProxyPort,
                     const char* pszProxyUsername, const char* pszProxyPassword, NK_HANDLE* phNK) {
  if (!phNK) return -4;
  *phNK = nullptr;
  if (llNK_CreateByProxy(pszCASAddr, usCASPort, pszUserID, binPasswordHash, pszEPID, pszAreaCode, pszClientType,
                         pszUserData, bFixCASAddr, pszHost, pszProxyType, pszProxyAddr, usProxyPort, pszProxyUsername,
                         pszProxyPassword, phNK) != 0) {
    nk::log(1, "NK_Create llNK_Create failed.");
    return -4;
  }
  // Same wait as NK_Create, so a failed proxy connection is deleted the same way.
  return waitConnected(phNK);
}

void NK_Delete(NK_HANDLE hNK) { nk::destroy(hNK); }

}  // extern "C"
