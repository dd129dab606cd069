// Creating and destroying instances: argument checks, defaults, release of every queue.
#include <cstring>
#include <new>

#include "nkproxy/Proxy.h"
#include "nksession/engine.h"
#include "obl/obl.h"
#include "text/secrets.h"
#include "yst/ystlog.h"

namespace nk {
namespace {

// Present and shorter than `limit`.
bool text_ok(const char* t, size_t limit) { return t && std::strlen(t) < limit; }

// A null text has no line break, so optional values pass this test.
bool has_line_break(const char* t) { return t && std::strpbrk(t, "\r\n") != nullptr; }

int checkCreateParam(const CreateArgs& a) {
  // The address must be present, 1 to 247 characters long, and free of CR and LF. text_ok's limit
  // is exclusive, so 248 allows at most 247 characters.
  if (!text_ok(a.casAddr, 248) || !a.casAddr[0] || has_line_break(a.casAddr)) {
    log(1, "llNK_Create invalid cas addr.");
    return 2;
  }
  // Up to 31 characters; a null id is logged with length -1.
  if (!text_ok(a.userId, 32)) {
    log(1, "llNK_Create invalid userid length: %d.", a.userId ? static_cast<int>(std::strlen(a.userId)) : -1);
    return 2;
  }
  // Only presence is checked, and doCreate copies exactly 16 bytes from it.
  if (!a.passwordHash) {
    log(1, "llNK_Create invalid password hash.");
    return 2;
  }
  // At most 15 characters, the same bound createWithoutChat applies.
  if (!text_ok(a.epid, 16)) {
    log(1, "llNK_Create invalid epid length: %d.", a.epid ? static_cast<int>(std::strlen(a.epid)) : -1);
    return 2;
  }
  if (!text_ok(a.areaCode, 32)) {
    log(1, "llNK_Create invalid areacode length: %d.", a.areaCode ? static_cast<int>(std::strlen(a.areaCode)) : -1);
    return 2;
  }
  if (!text_ok(a.clientType, 32)) {
    log(1, "llNK_Create invalid clienttype length: %d.",
        a.clientType ? static_cast<int>(std::strlen(a.clientType)) : -1);
    return 2;
  }
  // User data may be null, in which case it is stored as empty, but it must be under 1024
  // characters.
  if (a.userData && std::strlen(a.userData) >= 1024) {
    log(1, "llNK_Create invalid userdata length: %d.", static_cast<int>(std::strlen(a.userData)));
    return 2;
  }
  // The host goes into the registration head as a header line of its own.
  if (a.host && (std::strlen(a.host) >= 256 || has_line_break(a.host))) {
    log(1, "llNK_Create invalid host.");
    return 2;
  }
  // Proxy fields are checked only when a proxy is asked for. The type must only be present, and
  // user and password may be empty but not null.
  if (a.byProxy) {
    if (!a.proxyType) {
      log(1, "llNK_CheckProxyParam invalid proxy type.");
      return 2;
    }
    if (!text_ok(a.proxyAddr, 248) || !a.proxyAddr[0]) {
      log(1, "llNK_CheckProxyParam invalid proxy addr.");
      return 2;
    }
    if (!text_ok(a.proxyUser, 64)) {
      log(1, "llNK_CheckProxyParam invalid proxy username.");
      return 2;
    }
    if (!text_ok(a.proxyPassword, 64)) {
      log(1, "llNK_CheckProxyParam invalid proxy password.");
      return 2;
    }
  }
  return 0;
}

}  // namespace

// The version line and the llnk_msg level registration run on every call, before any check. *out
// is cleared first, so a caller sees null after any failure. On success the instance is in
// kConnect with no socket yet.
int doCreate(const CreateArgs& a, Instance** out) {
  log(2, "NK Version: %s.", kVersion);
  YSTLog_RegisterCustomLevel("llnk_msg", "NK message texts");
  if (!out) return 2;
  *out = nullptr;
  if (int r = checkCreateParam(a)) return r;
  log(2, "llNK_Create:");
  log(2, "\tpszCASAddr: %s.", a.casAddr);
  log(2, "\tusCASPort: %d.", a.casPort);
  log(2, "\tpszUserID: %s.", a.userId);
  log(2, "\tpszEPID: %s.", a.epid);
  log(2, "\tpszAreaCode: %s.", a.areaCode);
  log(2, "\tpszClientType: %s.", a.clientType);
  // The password hash and proxy password are never logged; user data is logged masked.
  log(2, "\tpszUserData: %s.", a.userData ? text::mask_secrets(a.userData).c_str() : "");
  log(2, "\tbFixCASAddr: %d.", a.fixCASAddr);
  log(2, "\tpszHost: %s.", a.host ? a.host : "");
  if (a.byProxy) {
    log(2, "\tbByProxy: %d.", 1);
    log(2, "\tpszProxyType: %s.", a.proxyType);
    log(2, "\tpszProxyAddr: %s.", a.proxyAddr);
    log(2, "\tusProxyPort: %d.", a.proxyPort);
    log(2, "\tpszProxyUsername: %s.", a.proxyUser);
  }
  // Allocation failure returns -4, the value of kErrMemory, and leaves *out null.
  auto* in = new (std::nothrow) llNKInstance;
  if (!in) {
    log(1, "llNK_Create malloc failed.");
    return -4;
  }
  // Every text is copied into the instance's own strings, so the caller's buffers need not outlive
  // the call.
  in->casAddr = a.casAddr;
  in->casPort = a.casPort;
  in->userId = a.userId;
  std::memcpy(in->passwordHash, a.passwordHash, 16);
  in->epid = a.epid;
  in->areaCode = a.areaCode;
  in->clientType = a.clientType;
  in->userData = a.userData ? a.userData : "";
  in->host = a.host ? a.host : "";
  in->fixCASAddr = a.fixCASAddr != 0;
  if (a.byProxy) {
    in->byProxy = true;
    in->proxyType = a.proxyType;
    in->proxyAddr = a.proxyAddr;
    in->proxyPort = a.proxyPort;
    in->proxyUser = a.proxyUser;
    in->proxyPassword = a.proxyPassword;
  }
  // Send, receive and run times start at creation, so the first step measures its intervals from
  // now.
  const uint32_t now = OBL_GetTickCount();
  in->lastRecv = now;
  in->lastRun = now;
  in->lastSend = now;
  *out = in;
  return 0;
}

// Wraps a session already set up on the caller's socket with a known key, so no registration is
// done. Returns null on any failure, leaving the socket to the caller; once created, destroy
// closes it.
Instance* createWithoutChat(int sock, int keepaliveMs, int timeoutMs, int isPlatform, const uint8_t key[16],
                            const char* epid) {
  if (!epid) {
    log(1, "llNK_CreateWithoutChat Param error:no epid.");
    return nullptr;
  }
  if (!key || std::strlen(epid) >= 16) {
    log(1, "llNK_CreateWithoutChat Param error.");
    return nullptr;
  }
  auto* in = new (std::nothrow) llNKInstance;
  if (!in) return nullptr;
  if (!llNKCipher_Init(&in->cipher, key)) {
    log(1, "llNK_CreateWithoutChat MyAES_Init failed.");
    delete in;
    return nullptr;
  }
  in->keysReady = true;
  in->epid = epid;
  in->sock = sock;
  in->keepaliveMs = static_cast<uint32_t>(keepaliveMs);
  in->sessionTimeoutMs = static_cast<uint32_t>(timeoutMs);
  in->platformFlag = isPlatform ? 1 : 0;
  in->status = kOnline;
  const uint32_t now = OBL_GetTickCount();
  in->lastRecv = in->lastRun = in->lastSend = now;
  // The instance starts online, so receiving is armed for a packet header at once.
  armHeaderRead(in);
  return in;
}

// Null is ignored. Taking the lock makes destruction wait for a step running on another thread.
// Records in transfer and in queues are freed through the holdings, so their charge goes back to
// the hook.
void destroy(Instance* in) {
  if (!in) return;
  {
    std::lock_guard<std::recursive_mutex> guard(in->lock);
    llNKCipher_Free(&in->cipher);
    in->recving.reset();
    in->sending.reset();
    for (MiniList* q :
         {&in->sendQueue, &in->pending, &in->responses, &in->notifies, &in->notifiesEx, &in->reports, &in->requests})
      freeQueue(in, q);
    in->proxy.reset();
    if (in->sock >= 0) OBL_CloseSocket(in->sock);
    // Secrets are zeroed before the memory is returned.
    std::fill(in->proxyPassword.begin(), in->proxyPassword.end(), '\0');
    std::memset(in->passwordHash, 0, sizeof in->passwordHash);
  }
  // Deleted as llNKInstance, the type both creators allocate, and only after the guard has
  // released the lock the instance contains.
  delete static_cast<llNKInstance*>(in);
}

}  // namespace nk
