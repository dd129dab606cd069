// The session step and the calls that run it: connect status, run, sends and receives.
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "ms_session.h"
#include "obl/obl.h"
#include "yst/ystlog.h"

namespace zrp::ms {
namespace {

// Whether a receive call may look at the lists: 0, 1 not registered, or the session's
// error. The receives take what a step has filed without stepping again: the producer
// makes its run step (MS_Run) just before each of them, and a second step straight after
// would only ask the socket once more.
int recv_ready(MS* s) {
  if (s->error != 0) return s->error;
  return s->state == State::Command ? 0 : 1;
}

// Hands out a received record's body, the caller's from then on; the record goes with it.
int hand_out(MS* s, llNKHeldPacketPtr p, char** msg, int* len, uint32_t* trans, int* crypt) {
  const int flag = llNKPacket_GetCtrlFlag(p.get());
  const uint32_t id = llNKPacket_GetTransID(p.get());
  uint32_t n = 0;
  uint8_t* body = llNKHeld_DetachBody(&s->held, p.get(), &n);
  if (!body) return kErrMemory;
  *msg = reinterpret_cast<char*>(body);
  if (len) *len = static_cast<int>(n);
  if (trans) *trans = id;
  if (crypt) *crypt = flag;
  return 0;
}

bool notify_type_ok(int type) { return type >= 3 && type <= 7; }

int send_checked(MS* s, const char* msg, int len) {
  if (!s || !msg || len < 0) return kErrArgument;
  return 0;
}

}  // namespace

int doRun(MS* s) {
  if (s->error != 0) return s->error;
  const uint32_t now = OBL_GetTickCount();
  if (static_cast<uint32_t>(now - s->lastRecv) > s->timeoutMs) {
    xprintf("MS timeout, Timeoutinterval=%ums.\r\n", s->timeoutMs);
    return fail(s, kErrTimeout);
  }
  if (s->state == State::Command) {
    // At least one keepalive in every interval-aligned period of the tick clock.
    if (static_cast<uint32_t>(now - s->lastKeepalive) > s->keepaliveMs ||
        now / s->keepaliveMs != s->lastKeepalive / s->keepaliveMs) {
      queueKeepalive(s);
      s->lastKeepalive = now;
    }
    expirePending(s);
    return commandStep(s);
  }
  const int r = registerStep(s);
  if (r != 0 || s->state != State::Command) return r;
  return commandStep(s);  // registration finished: the command phase starts in the same step
}

int MS_GetConnectStatus(MS* s) {
  if (!s) return kErrArgument;
  std::lock_guard<std::mutex> guard(s->lock);
  const int r = doRun(s);
  if (r < 0) {
    xprintf("MS_GetConnectStatus MS_doRun faild: %d.\r\n", r);
    return r;
  }
  if (r == 2) return 2;
  return s->state == State::Command ? 0 : 1;
}

int MS_Run(MS* s) {
  if (!s) return kErrArgument;
  std::lock_guard<std::mutex> guard(s->lock);
  const int r = doRun(s);
  if (r < 0) {
    xprintf("MS_Run MS_doRun failed: %d.\r\n", r);
    return r;
  }
  return 0;
}

int MS_GetPollInfo(MS* s, int* sock, int* events) {
  if (!s || !sock || !events) return kErrArgument;
  std::lock_guard<std::mutex> guard(s->lock);
  *sock = -1;
  *events = 0;
  if (s->error != 0) return s->error;
  switch (s->state) {
    case State::Connect: {
      // A dotted address is connected to by the next step; a name waits for the host-name
      // cache, which tells nobody when it has the answer.
      const uint32_t ip = OBL_AddrToU32(s->addr.c_str());
      return ip == 0 || ip == INADDR_NONE ? 1 : 3;
    }
    case State::ConnectProbe:
    case State::SendPost:
    case State::SendHash:
      *sock = s->sock;
      *events = kWaitWrite;
      return 0;
    case State::RecvPostHead:
    case State::RecvPostBody:
    case State::RecvPostContent:
    case State::RecvCertify:
    case State::RecvParamLen:
    case State::RecvParams:
      *sock = s->sock;
      *events = kWaitRead;
      return 0;
    case State::Command:
      break;
  }
  // A step takes every complete packet out of the bytes read ahead, so what is left there
  // waits for more bytes from the socket; filed messages do not.
  const bool fresh = s->responseFiled && MiniList_GetCount(&s->responses) > 0;
  s->responseFiled = false;
  if (fresh || MiniList_GetCount(&s->requests) > 0 || MiniList_GetCount(&s->notifies) > 0) return 3;
  *sock = s->sock;
  *events = kWaitRead;
  if (s->sending || MiniList_GetCount(&s->sendQueue) > 0) *events |= kWaitWrite;
  return 0;
}

// ---- sends ----

int MS_SendRequest(MS* s, int idType, const char* dstId, const char* msg, int len, uint32_t* trans, int crypt) {
  if (int e = send_checked(s, msg, len)) return e;
  std::lock_guard<std::mutex> guard(s->lock);
  const uint32_t id = s->transCounter;
  const int r = queueMessage(s, crypt, NKPKT_MSG_REQUEST, id, msg, len, true, idType, dstId, 0);
  if (r != 0) return r;
  ++s->transCounter;
  s->pending[id] = OBL_GetTickCount();
  if (trans) *trans = id;
  return 0;
}

int MS_SendRequestWithDomainRoad(MS* s, int idType, const char* road, const char* msg, int len, uint32_t* trans,
                                 int crypt) {
  if (int e = send_checked(s, msg, len)) return e;
  std::lock_guard<std::mutex> guard(s->lock);
  const uint32_t id = s->transCounter;
  const int r = queueMessage(s, crypt, NKPKT_MSG_REQUEST, id, msg, len, true, idType, road, 1);
  if (r != 0) return r;
  ++s->transCounter;
  s->pending[id] = OBL_GetTickCount();
  if (trans) *trans = id;
  return 0;
}

int MS_SendResponse(MS* s, const char* msg, int len, uint32_t trans, int crypt) {
  if (int e = send_checked(s, msg, len)) return e;
  std::lock_guard<std::mutex> guard(s->lock);
  return queueMessage(s, crypt, NKPKT_MSG_RESPONSE, trans, msg, len, false, 0, nullptr, 0);
}

int MS_SendNotify(MS* s, const char* msg, int len, int crypt) {
  return MS_SendNotifyEx(s, msg, len, NKPKT_MSG_NOTIFY, crypt);
}

int MS_SendNotifyEx(MS* s, const char* msg, int len, int type, int crypt) {
  if (int e = send_checked(s, msg, len)) return e;
  if (!notify_type_ok(type)) {
    xprintf("MS_SendNotify param invalid, iType:%d.\r\n", type);
    return kErrArgument;
  }
  std::lock_guard<std::mutex> guard(s->lock);
  return queueMessage(s, crypt, type, 0, msg, len, false, 0, nullptr, 0);
}

int MS_SendNotifyWithDst(MS* s, int idType, const char* dstId, const char* msg, int len, int type, int crypt) {
  if (int e = send_checked(s, msg, len)) return e;
  if (!notify_type_ok(type)) {
    xprintf("MS_SendNotify param invalid, iType:%d.\r\n", type);
    return kErrArgument;
  }
  std::lock_guard<std::mutex> guard(s->lock);
  return queueMessage(s, crypt, type, 0, msg, len, true, idType, dstId, 0);
}

int MS_SendNotifyWithDomainRoad(MS* s, int idType, const char* road, const char* msg, int len, int type, int crypt) {
  if (int e = send_checked(s, msg, len)) return e;
  if (!notify_type_ok(type)) {
    xprintf("MS_SendNotify param invalid, iType:%d.\r\n", type);
    return kErrArgument;
  }
  std::lock_guard<std::mutex> guard(s->lock);
  return queueMessage(s, crypt, type, 0, msg, len, true, idType, road, 1);
}

int MS_SendReport(MS* s, const char* msg, int len, int crypt) {
  if (int e = send_checked(s, msg, len)) return e;
  std::lock_guard<std::mutex> guard(s->lock);
  return queueMessage(s, crypt, NKPKT_MSG_REPORT, 0, msg, len, false, 0, nullptr, 0);
}

// ---- receives ----

int MS_RecvRequest(MS* s, char** msg, int* len, uint32_t* trans, int* crypt) {
  if (!s || !msg) return kErrArgument;
  std::lock_guard<std::mutex> guard(s->lock);
  const int r = recv_ready(s);
  if (r != 0) return r;
  llNKHeldPacketPtr p(static_cast<llNKPacket*>(MiniList_RemoveHead(&s->requests)), llNKHeldFree{&s->held});
  if (!p) return 1;
  return hand_out(s, std::move(p), msg, len, trans, crypt);
}

int MS_RecvResponse(MS* s, char** msg, int* len, uint32_t trans, int* crypt) {
  if (!s || !msg) return kErrArgument;
  std::lock_guard<std::mutex> guard(s->lock);
  const int r = recv_ready(s);
  if (r != 0) return r;
  if (auto* p = static_cast<llNKPacket*>(MiniList_FindNodeByID(&s->responses, trans))) {
    MiniList_RemoveNode(&s->responses, p);
    s->filedAt.erase(trans);
    return hand_out(s, llNKHeldPacketPtr(p, llNKHeldFree{&s->held}), msg, len, nullptr, crypt);
  }
  if (auto it = s->pending.find(trans); it != s->pending.end()) {
    if (static_cast<uint32_t>(OBL_GetTickCount() - it->second) <= kRequestTimeoutMs) return 1;
    xprintf("doRecvMsg timeout: %u.\r\n", trans);
    s->pending.erase(it);
    return 3;
  }
  if (auto it = std::find(s->timedOut.begin(), s->timedOut.end(), trans); it != s->timedOut.end()) {
    s->timedOut.erase(it);
    return 3;
  }
  xprintf("doRecvMsg invalid uiTransID: %u.\r\n", trans);
  return kErrArgument;
}

int MS_RecvNotify(MS* s, char** msg, int* len, int* crypt) {
  if (!s || !msg) return kErrArgument;
  std::lock_guard<std::mutex> guard(s->lock);
  const int r = recv_ready(s);
  if (r != 0) return r;
  llNKHeldPacketPtr p(static_cast<llNKPacket*>(MiniList_RemoveHead(&s->notifies)), llNKHeldFree{&s->held});
  if (!p) return 1;
  return hand_out(s, std::move(p), msg, len, nullptr, crypt);
}

void MS_Free(MS*, char* msg) {
  if (msg) llNKPacket_FreeBody(reinterpret_cast<uint8_t*>(msg), NKPKT_DEVICE_HEADER_LEN);
}

}  // namespace zrp::ms
