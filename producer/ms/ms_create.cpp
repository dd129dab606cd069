// Creating and deleting the session; the register document.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "ms_session.h"
#include "obl/obl.h"
#include "yst/ystlog.h"

namespace zrp::ms {
namespace {

// Maps a null pointer to an empty string, so the log line and the optional host and
// software-version fields never pass null on.
const char* text_or_empty(const char* t) { return t ? t : ""; }

// Root attributes in wire order; IP and Port follow, set anew before every post.
bool build_register_doc(MS* s, const CreateArgs& a) {
  // If a later attribute fails, the partly built document stays in s->doc, and MS_Delete frees it.
  s->doc = mymxmlNew("1.0");
  if (!s->doc) return false;
  // Holds the decimal form of a 32-bit int: at most 11 characters, as in -2147483648, plus the
  // terminator.
  char num[16];
  const auto set = [s](const char* name, const char* value) {
    return mymxmlSetAttributeValue(s->doc, "/Root", name, value) != nullptr;
  };
  // The && chain stops at the first attribute that cannot be set, so none after it are set and the
  // function returns false.
  bool ok = set("Term", "PU") && set("PUID", a.puid);
  std::snprintf(num, sizeof num, "%d", a.servPort);
  ok = ok && set("ServPort", num) && set("Producer", a.producerId);
  std::snprintf(num, sizeof num, "%d", a.keyResNum);
  ok = ok && set("KeyResNum", num) && set("DevID", a.devId) && set("Type", a.type) && set("Model", a.model) &&
       set("HardType", a.hardType) && set("HardVer", a.hardVer) && set("SoftVer", text_or_empty(a.softVer));
  // A keepAlive of -1 leaves the KeepAlive attribute out of the document.
  if (ok && a.keepAlive != -1) {
    std::snprintf(num, sizeof num, "%d", a.keepAlive);
    ok = set("KeepAlive", num);
  }
  return ok;
}

}  // namespace

// Can be called repeatedly. The read-ahead is emptied so that bytes from a dropped connection
// never feed the next one, as after a redirect.
void closeSocket(MS* s) {
  if (s->sock >= 0) OBL_CloseSocket(s->sock);
  s->sock = -1;
  s->readAhead.reset();
}

// Returns the error, so a step can end with return fail(...). The stored error is then reported by
// every later step.
int fail(MS* s, int error) {
  closeSocket(s);
  s->error = error;
  return error;
}

MS* MS_Create(const CreateArgs& a) {
  xprintf("MS Version: %s.\r\n", kVersion);
  // The password hash and the producer password stay out of the log.
  xprintf(
      "MS_Create: addr=%s, port=%d, puid=%s, servport=%d, host=%s, producer=%s, keyresnum=%d, devid=%s, "
      "type=%s, model=%s, hardtype=%s, hardver=%s, softver=%s, fix=%d, keepalive=%d.\r\n",
      text_or_empty(a.addr), a.port, text_or_empty(a.puid), a.servPort, text_or_empty(a.host),
      text_or_empty(a.producerId), a.keyResNum, text_or_empty(a.devId), text_or_empty(a.type), text_or_empty(a.model),
      text_or_empty(a.hardType), text_or_empty(a.hardVer), text_or_empty(a.softVer), a.fixAddr ? 1 : 0, a.keepAlive);
  // Host and softVer may be null; every other text and both password buffers are required. An
  // address longer than kMaxAddr (63) is refused.
  if (!a.addr || !a.puid || !a.producerId || !a.devId || !a.type || !a.model || !a.hardType || !a.hardVer ||
      !a.pswHash || !a.producerPsw || std::strlen(a.addr) > kMaxAddr) {
    xprintf("MS_Create invalid param.\r\n");
    return nullptr;
  }
  MS* s = new (std::nothrow) MS;
  if (!s) {
    xprintf("MS_Create malloc failed.\r\n");
    return nullptr;
  }
  s->addr = a.addr;
  s->port = a.port;
  s->fixAddr = a.fixAddr;
  s->host = text_or_empty(a.host);
  // Exactly 16 and 64 bytes are copied, so the caller's buffers must be at least that long.
  std::memcpy(s->pswHash, a.pswHash, sizeof s->pswHash);
  std::memcpy(s->producerPsw, a.producerPsw, sizeof s->producerPsw);
  if (!build_register_doc(s, a)) {
    xprintf("MS_Create mymxmlNew failed.\r\n");
    // Deleting here is fine: the socket is still -1 and keysReady is false, so only the document
    // and the password copies are handled.
    MS_Delete(s);
    return nullptr;
  }
  // The session time-out (45000 ms by default) counts from creation, so a connect or registration
  // that stalls also fails.
  s->lastRecv = OBL_GetTickCount();
  s->state = State::Connect;
  return s;
}

void MS_Delete(MS* s) {
  if (!s) return;
  closeSocket(s);
  s->recving.reset();
  s->sending.reset();
  // Every queued record is freed through the holder that charged it.
  for (MiniList* q : {&s->sendQueue, &s->requests, &s->responses, &s->notifies}) llNKHeld_FreeQueue(&s->held, q);
  mymxmlDelete(s->doc);
  // The cipher exists only once on_binary_reply has set keysReady.
  if (s->keysReady) llNKCipher_Free(&s->cipher);
  // The keys and passwords leave no copy behind in freed memory.
  std::memset(s->pswHash, 0, sizeof s->pswHash);
  std::memset(s->producerPsw, 0, sizeof s->producerPsw);
  std::memset(s->hashBlock, 0, sizeof s->hashBlock);
  std::memset(s->cipher.xorKey, 0, sizeof s->cipher.xorKey);
  delete s;
}

int MS_SetHoldFun(MS* s, HoldFun fun, void* context) {
  if (!s) return kErrArgument;
  // The holder is shared with the steps, so the hook is set under the session lock.
  std::lock_guard<std::mutex> guard(s->lock);
  return llNKHeld_SetFun(&s->held, fun, context);
}

void MS_ReportVersion(void* context, VersionPrint print) {
  if (print) print(context, "MS", kVersion);
}

}  // namespace zrp::ms
