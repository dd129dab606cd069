// Command phase: packets in (checked, deciphered, filed) and out (queued, sent in order).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/bytes.h"
#include "ms_session.h"
#include "obl/obl.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace zrp::ms {
namespace {

// The header checks of the packet layer, in the same order, as this session's numbers.
int map_header_error(int r) {
  switch (r) {
    case NKPKT_ERR_SYNC:
      return kErrSync;
    case NKPKT_ERR_VERSION:
      return kErrVersion;
    case NKPKT_ERR_CTRLFLAG:
      return kErrCtrlFlag;
    case NKPKT_ERR_PKTTYPE:
      return kErrPacketType;
    case NKPKT_ERR_MSGTYPE:
      return kErrMsgType;
    case NKPKT_ERR_LENGTH:
      return kErrLength;
    default:
      return kErrUnknown;
  }
}

// 0 with a record to fill, 1 for a keepalive answer (nothing follows it), or an error.
int on_header(MS* s) {
  llNKPacketHeader h;
  const int r = llNKPacket_ParseHeader(s->work, NKPKT_DEVICE_HEADER_LEN, &h);
  if (r == NKPKT_ERR_SYNC) xprintf("MS RecvCommand unknown sync flag: %c %02X.\r\n", h.sync, h.sync);
  if (r != 0) {
    if (r != NKPKT_ERR_SYNC) xprintf("MS RecvCommand invalid header: %d.\r\n", map_header_error(r));
    return fail(s, map_header_error(r));
  }
  if (h.packetType == NKPKT_TYPE_KEEPALIVE) {
    xlprintf("ms_ka", "MS RecvCommand keepalive.\r\n");
    return 1;
  }
  // The device session carries requests, responses and notifies only.
  if (h.msgType < NKPKT_MSG_REQUEST || h.msgType > NKPKT_MSG_NOTIFY) {
    xprintf("MS RecvCommand invalid msg type: %d.\r\n", h.msgType);
    return fail(s, kErrMsgType);
  }
  if (h.bodyLen > kMaxBody) {
    xprintf("MS RecvCommand body too long: %u.\r\n", h.bodyLen);
    return fail(s, kErrLength);
  }
  // Charged from what the header announces, before the body is allocated.
  bool refused = false;
  llNKHeldPacketPtr p = llNKHeld_Make(&s->held, llNKPacket_HeldBytes(NKPKT_DEVICE_HEADER_LEN, h.bodyLen), &refused,
                                      [&] { return llNKPacket_CreateDevice(h.bodyLen); });
  if (!p) {
    if (refused)
      xprintf("MS RecvCommand body of %u bytes refused: no room.\r\n", h.bodyLen);
    else
      xprintf("MS RecvCommand malloc failed.\r\n");
    return fail(s, kErrMemory);
  }
  // The body offset is not applied on receive: the whole deciphered body is the message.
  h.bodyOffset = 0;
  llNKPacket_PutDeviceHeader(p.get(), h);
  p->link.id = h.transId;
  s->recving = std::move(p);
  return 0;
}

bool file_list(MiniList* list, const char* what, llNKHeldPacketPtr p) {
  if (MiniList_GetCount(list) >= kMaxRecvList) {
    xprintf("MS RecvCommand %s list full (%d): packet dropped.\r\n", what, kMaxRecvList);
    return false;
  }
  MiniList_AddTail(list, p.release());
  return true;
}

void remember_timed_out(MS* s, uint32_t trans) {
  s->timedOut.push_back(trans);
  if (s->timedOut.size() > kMaxTimedOut) s->timedOut.pop_front();
}

// The body is complete: decipher it and file it by message type.
int on_body(MS* s) {
  llNKHeldPacketPtr p = std::move(s->recving);
  const llNKPacketHeader h = llNKPacket_GetDeviceHeader(p.get());
  if (llNKCipher_Decrypt(&s->cipher, h.ctrlFlag, p->body, p->bodyLen) != 0) {
    xprintf("RecvCommand invalid length: %u.\r\n", p->bodyLen);
    return fail(s, kErrLength);
  }
  switch (h.msgType) {
    case NKPKT_MSG_REQUEST:
      file_list(&s->requests, "request", std::move(p));
      break;
    case NKPKT_MSG_RESPONSE:
      if (s->pending.erase(h.transId) == 0) {
        xprintf("MS RecvCommand recved unsend(or timeout) transaction: %u.\r\n", h.transId);
      } else if (file_list(&s->responses, "response", std::move(p))) {
        s->filedAt[h.transId] = OBL_GetTickCount();
        s->responseFiled = true;
      }
      break;
    default:
      file_list(&s->notifies, "notify", std::move(p));
      break;
  }
  return 0;
}

// Receives until no complete item is there: 0, or an error.
int recv_pump(MS* s) {
  for (;;) {
    if (s->expectHeader) {
      const int r = s->readAhead.recv(s->sock, s->work, &s->workOffset, NKPKT_DEVICE_HEADER_LEN, false);
      if (r < 0) {
        xprintf("MS RecvCommand connection closed or failed.\r\n");
        return fail(s, kErrRecv);
      }
      if (r == 0 || r == 2) s->lastRecv = OBL_GetTickCount();
      if (r != 0) return 0;
      const int h = on_header(s);
      if (h < 0) return h;
      if (h == 1) continue;
      s->expectHeader = false;
    }
    llNKPacket* p = s->recving.get();
    const int r = s->readAhead.recv(s->sock, p->body, &s->workOffset, static_cast<int>(p->bodyLen), false);
    if (r < 0) {
      xprintf("MS RecvCommand connection closed or failed.\r\n");
      return fail(s, kErrRecv);
    }
    if (r == 0 || r == 2) s->lastRecv = OBL_GetTickCount();
    if (r != 0) return 0;
    s->expectHeader = true;
    const int b = on_body(s);
    if (b < 0) return b;
  }
}

// Sends queued packets in order: 0 queue empty, 1 the socket is full, -9.
int send_pump(MS* s) {
  for (;;) {
    if (!s->sending) {
      s->sending.reset(static_cast<llNKPacket*>(MiniList_RemoveHead(&s->sendQueue)));
      s->sendOffset = 0;
      if (!s->sending) return 0;
    }
    const int r = YST_TCPSendDataNB(s->sock, s->sending->buffer, &s->sendOffset,
                                    static_cast<int>(llNKPacket_GetTotalLen(s->sending.get())));
    if (r < 0) {
      xprintf("MS SendCommand failed.\r\n");
      return fail(s, kErrSend);
    }
    if (r != 0) return 1;
    s->sending.reset();
  }
}

// The packet of one message: header, [52-byte addressing block], message, zero padding,
// enciphered; null when memory is short.
llNKPacket* build_packet(MS* s, int crypt, int msgType, uint32_t trans, const char* msg, int len, size_t blockLen,
                         int idType, const char* dst, int domainRoad) {
  std::vector<uint8_t> body;
  try {
    body.resize(blockLen + static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (blockLen) {
    // The 52-byte addressing block: type, domain-road flag, 2 zero bytes, 48-byte id.
    media::bytes::Writer w(body.data(), blockLen);
    const size_t idLen = dst ? strnlen(dst, NKPKT_PEER_ID_LEN - 1) : 0;
    w.u8(static_cast<uint8_t>(idType));
    w.u8(static_cast<uint8_t>(domainRoad ? 1 : 0));
    w.be16(0);
    w.bytes(dst, idLen);
    w.zeros(NKPKT_PEER_ID_LEN - idLen);
  }
  if (len > 0) std::memcpy(body.data() + blockLen, msg, static_cast<size_t>(len));
  llNKPacket* p = llNKPacket_Build(NKPKT_DEVICE_HEADER_LEN, &s->cipher, crypt, msgType, trans, body.data(),
                                   static_cast<uint32_t>(body.size()), 0, nullptr, 0);
  if (p && blockLen) {
    llNKPacketHeader h = llNKPacket_GetDeviceHeader(p);
    h.bodyOffset = NKPKT_ADDR_BLOCK_LEN;
    llNKPacket_PutDeviceHeader(p, h);
  }
  return p;
}

}  // namespace

void queueKeepalive(MS* s) {
  if (MiniList_GetCount(&s->sendQueue) >= kMaxSendQueue) return;  // the queue itself keeps the link busy
  bool refused = false;
  llNKHeldPacketPtr p = llNKHeld_Make(&s->held, llNKPacket_HeldBytes(NKPKT_DEVICE_HEADER_LEN, 0), &refused,
                                      [] { return llNKPacket_BuildKeepalive(NKPKT_DEVICE_HEADER_LEN); });
  if (!p) return;
  MiniList_AddTail(&s->sendQueue, p.release());
  xprintf("MS BuildKeepAlive ok.\r\n");
  xlprintf("ms_ka", "MS BuildKeepAlive ok.\r\n");
}

void expirePending(MS* s) {
  const uint32_t now = OBL_GetTickCount();
  for (auto it = s->pending.begin(); it != s->pending.end();) {
    if (static_cast<uint32_t>(now - it->second) > kRequestTimeoutMs) {
      xprintf("doRecvMsg timeout: %u.\r\n", it->first);
      remember_timed_out(s, it->first);
      it = s->pending.erase(it);
    } else {
      ++it;
    }
  }
  // Without this the answers of requests whose caller went away would fill the list, and
  // every later answer would be dropped.
  for (auto it = s->filedAt.begin(); it != s->filedAt.end();) {
    if (static_cast<uint32_t>(now - it->second) > kRequestTimeoutMs) {
      xprintf("MS response not taken within 30 s: %u.\r\n", it->first);
      if (auto* p = static_cast<llNKPacket*>(MiniList_FindNodeByID(&s->responses, it->first)))
        llNKHeld_DeleteNode(&s->held, &s->responses, p);
      remember_timed_out(s, it->first);
      it = s->filedAt.erase(it);
    } else {
      ++it;
    }
  }
}

int commandStep(MS* s) {
  const int r = recv_pump(s);
  if (r < 0) return r;
  return send_pump(s);
}

int queueMessage(MS* s, int crypt, int msgType, uint32_t trans, const char* msg, int len, bool addressed, int idType,
                 const char* dst, int domainRoad) {
  if (s->state != State::Command || s->error != 0) return 1;
  if (crypt < 0 || crypt > NKPKT_CRYPT_XOR) {
    xprintf("FillCommandPacket invalid ctrl flag: %d.\r\n", crypt);
    return kErrCtrlFlag;
  }
  if (MiniList_GetCount(&s->sendQueue) >= kMaxSendQueue) {
    xprintf("MS send queue full (%d).\r\n", kMaxSendQueue);
    return 1;
  }
  const size_t blockLen = addressed ? NKPKT_ADDR_BLOCK_LEN : 0;
  const uint32_t padded = llNKPacket_PaddedLen(static_cast<uint32_t>(blockLen + static_cast<size_t>(len)));
  bool refused = false;
  llNKHeldPacketPtr p = llNKHeld_Make(&s->held, llNKPacket_HeldBytes(NKPKT_DEVICE_HEADER_LEN, padded), &refused, [&] {
    return build_packet(s, crypt, msgType, trans, msg, len, blockLen, idType, dst, domainRoad);
  });
  if (!p) {
    if (refused)
      xprintf("MS FillCommandPacket no room for %d bytes.\r\n", len);
    else
      xprintf("MS FillCommandPacket malloc failed.\r\n");
    return kErrMemory;
  }
  MiniList_AddTail(&s->sendQueue, p.release());
  return 0;
}

}  // namespace zrp::ms
