// Requests and notifications of the application, and their answers.
#include <cstring>

#include "instance.h"
#include "masked.h"
#include "ms/ms.h"
#include "yst/ystlog.h"

namespace zrp {
namespace {

// Gives an empty text for a null pointer so the log lines below never pass null to %s.
const char* or_empty(const char* t) { return t ? t : ""; }

// The session's send result as the library's: 0, -3 send list overflow, r - 100, -1.
int send_result(const char* name, int r) {
  if (r == 0) return 0;
  // A session error r comes back shifted by 100, clear of the library's own codes -1 to -13: for
  // example -10 becomes -110, the session time-out, and -8 becomes -108, connection closed.
  if (r < 0) {
    xprintf("%s failed: %d.\r\n", name, r);
    return r - 100;
  }
  if (r == 1) {
    xprintf("%s send list overflow.\r\n", name);
    return -3;
  }
  // Any other positive session result is unexpected and becomes -1.
  return -1;
}

// 0 when the instance can send; else the refusal.
int can_send(Instance* in, const char* name) {
  // Sends are refused with -6 while the instance is Created or Registering. They are not queued
  // until registration completes.
  if (in->status != RunState::Serving) {
    xprintf("%s invalid statuts: %d.\r\n", name, static_cast<int>(in->status));
    return -6;
  }
  return 0;
}

// The length counts the terminating NUL, so the session sends the text with its terminator: "abc"
// gives 4.
int msg_len(const char* msg) { return static_cast<int>(std::strlen(msg) + 1); }

// One run step, then the received text of a receive call: 0 a text, 1 nothing, 2 no
// answer in time, r - 100 the session's error.
template <typename Recv>
int receive(Instance* in, const char* name, char** msg, Recv recv) {
  // Each receive call first drives one run step, so a caller that only polls for messages still
  // keeps the session registering and serving. A step result of 1 (still registering) or any
  // failure is returned unchanged.
  const int step = runStep(in);
  if (step != 0) {
    if (step < 0) xprintf("%s ZRP_Run handle.\r\n", name);
    return step;
  }
  if (in->status != RunState::Serving) return -6;
  char* text = nullptr;
  int len = 0;
  const int r = recv(&text, &len);
  if (r == 0) {
    // Received texts may carry a user's password: the log gets them masked.
    xlprintf("up_recv", "%s:\r\n%s\r\n", name, maskedText(text, static_cast<size_t>(len)).c_str());
    *msg = text;
    // The text now belongs to the caller, who releases it with ZRP_Free on this same handle.
    return 0;
  }
  if (r == 1) return 1;
  // The session's 3 becomes 2, meaning no answer arrived in time.
  if (r == 3) return 2;
  if (r < 0) return r - 100;
  return -1;
}

}  // namespace
}  // namespace zrp

using namespace zrp;

extern "C" {

int ZRP_SendRequest(hZRP h, int idType, const char* dstId, const char* msg, unsigned int* trans) {
  // The handle is checked before locking because the lock lives inside the instance.
  if (!h) {
    xprintf("ZRP_SendRequest invalid handle.\r\n");
    return -2;
  }
  // The lock is held for the whole call. Because it is recursive, a callback on this thread may
  // call back into the instance without waiting for itself.
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  // A request may carry a user's password: its text is not logged.
  xlprintf("up_msg", "ZRP_SendRequest: idtype=%d, dstid=%s.\r\n", idType, or_empty(dstId));
  // Arguments are checked after the log line, so a refused call still appears in the log.
  if (!msg || !trans) return -2;
  if (int e = can_send(h, "ZRP_SendRequest")) return e;
  // The transaction number is stored in a local and written to *trans only on success. On failure
  // the caller's value is left as it was.
  uint32_t t = 0;
  const int r =
      send_result("ZRP_SendRequest", ms::MS_SendRequest(h->ms.get(), idType, dstId, msg, msg_len(msg), &t, kCryptXor));
  if (r == 0) *trans = t;
  return r;
}

int ZRP_SendRequestWithDomainRoad(hZRP h, int idType, const char* road, const char* msg, unsigned int* trans) {
  // This works like ZRP_SendRequest, but the destination is given as a domain road instead of an
  // id.
  if (!h) {
    xprintf("ZRP_SendRequestWithDomainRoad invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xlprintf("up_msg", "ZRP_SendRequestWithDomainRoad: idtype=%d, road=%s.\r\n", idType, or_empty(road));
  if (!msg || !trans) return -2;
  if (int e = can_send(h, "ZRP_SendRequestWithDomainRoad")) return e;
  uint32_t t = 0;
  const int r =
      send_result("ZRP_SendRequestWithDomainRoad",
                  ms::MS_SendRequestWithDomainRoad(h->ms.get(), idType, road, msg, msg_len(msg), &t, kCryptXor));
  if (r == 0) *trans = t;
  return r;
}

int ZRP_SendNotify(hZRP h, const char* msg, int type) {
  // A notify gets no transaction number; its message type is passed through to the session
  // unchanged.
  if (!h) {
    xprintf("ZRP_SendNotify invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xlprintf("up_msg", "ZRP_SendNotify: type=%d.\r\n", type);
  if (!msg) return -2;
  if (int e = can_send(h, "ZRP_SendNotify")) return e;
  return send_result("ZRP_SendNotify", ms::MS_SendNotifyEx(h->ms.get(), msg, msg_len(msg), type, kCryptXor));
}

int ZRP_SendNotifyWithDst(hZRP h, int idType, const char* dstId, const char* msg, int type) {
  if (!h) {
    xprintf("ZRP_SendNotifyWithDst invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xlprintf("up_msg", "ZRP_SendNotifyWithDst: idtype=%d, dstid=%s, type=%d.\r\n", idType, or_empty(dstId), type);
  if (!msg) return -2;
  if (int e = can_send(h, "ZRP_SendNotifyWithDst")) return e;
  return send_result("ZRP_SendNotifyWithDst",
                     ms::MS_SendNotifyWithDst(h->ms.get(), idType, dstId, msg, msg_len(msg), type, kCryptXor));
}

int ZRP_SendNotifyWithDomainRoad(hZRP h, int idType, const char* road, const char* msg, int type) {
  if (!h) {
    xprintf("ZRP_SendNotifyWithDomainRoad invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xlprintf("up_msg", "ZRP_SendNotifyWithDomainRoad: idtype=%d, road=%s, type=%d.\r\n", idType, or_empty(road), type);
  if (!msg) return -2;
  if (int e = can_send(h, "ZRP_SendNotifyWithDomainRoad")) return e;
  return send_result("ZRP_SendNotifyWithDomainRoad",
                     ms::MS_SendNotifyWithDomainRoad(h->ms.get(), idType, road, msg, msg_len(msg), type, kCryptXor));
}

int ZRP_RecvResponse(hZRP h, unsigned int trans, char** msg) {
  if (!h) {
    xprintf("ZRP_RecvResponse invalid handle.\r\n");
    return -2;
  }
  // msg is checked before locking, so a null msg neither takes the lock nor counts as a call.
  if (!msg) return -2;
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  // The counter rises on every call that passes the argument checks, including calls that find
  // nothing or fail.
  ++h->iRecvResponse;
  return receive(h, "ZRP_RecvResponse", msg, [h, trans](char** text, int* len) {
    // trans is captured so that only the response to that transaction is taken.
    return ms::MS_RecvResponse(h->ms.get(), text, len, trans, nullptr);
  });
}

int ZRP_RecvNotify(hZRP h, char** msg) {
  if (!h) {
    xprintf("ZRP_RecvNotify invalid handle.\r\n");
    return -2;
  }
  if (!msg) return -2;
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  ++h->iRecvNotify;
  return receive(h, "ZRP_RecvNotify", msg,
                 [h](char** text, int* len) { return ms::MS_RecvNotify(h->ms.get(), text, len, nullptr); });
}

void ZRP_Free(hZRP h, char* msg) {
  if (!h) {
    xprintf("ZRP_Free invalid handle.\r\n");
    return;
  }
  // The text goes back to the session that allocated it, which is why it must be freed through the
  // handle that handed it out.
  ms::MS_Free(h->ms.get(), msg);
}

}  // extern "C"
