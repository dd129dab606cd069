// Online transfers: headers and bodies in, queued packets out, as far as the socket allows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "nksession/engine.h"
#include "obl/obl.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace nk {
namespace {

constexpr int kLongList = 8192;

void noteLength(MiniList* q, int which) {
  const int n = MiniList_GetCount(q);
  if (n > kLongList && n % 1024 == 0) log(3, "llNK_Run OnRecvBody Pakcet List(%d) TOO LONG: %d.", which, n);
}

// Whether the message this header announces will be kept for the caller; the others are
// read past without being allocated. An answer is looked at again once its body is in.
bool kept(Instance* in, const llNKPacketHeader& h) {
  switch (h.msgType) {
    case NKPKT_MSG_REQUEST:
      if (in->maxRecvRequests < 0 || MiniList_GetCount(&in->requests) < in->maxRecvRequests) return true;
      log(3, "llNK_Run OnRecvBody recv request drop.");
      return false;
    case NKPKT_MSG_RESPONSE:
      // Only answers to requests still awaited are kept, and one per request.
      return MiniList_FindNodeByID(&in->pending, h.transId) && !MiniList_FindNodeByID(&in->responses, h.transId);
    case NKPKT_MSG_REPORT:
      if (MiniList_GetCount(&in->reports) < 2) return true;
      log(3, "llNK_Run OnRecvBody recv report drop.");
      return false;
    default:
      return true;
  }
}

void onRecvHeader(Instance* in) {
  const int hs = in->headerSize();
  llNKPacketHeader h;
  const int code = llNKPacket_ParseHeader(in->work, hs, &h);
  switch (code) {
    case 0:
      break;
    case NKPKT_ERR_SYNC:
      log(1, "llNK_Run OnRecvHeader unkown sync flag: %c %02X.", (h.sync >= 0x20 && h.sync < 0x7F) ? h.sync : '?',
          h.sync);
      if (hs == NKPKT_PLATFORM_HEADER_LEN) YSTLog_PrintMem(in->work, hs);
      break;
    case NKPKT_ERR_VERSION:
      log(1, "llNK_Run OnRecvHeader unkown version: %d.", h.version);
      break;
    case NKPKT_ERR_CTRLFLAG:
      log(1, "llNK_Run OnRecvHeader CtrlFlag:%d.", h.ctrlFlag);
      break;
    case NKPKT_ERR_PKTTYPE:
      log(1, "llNK_Run OnRecvHeader unkown packet type: %d.", h.packetType);
      break;
    case NKPKT_ERR_MSGTYPE:
      log(1, "llNK_Run OnRecvHeader unkown msgtype: %d.", h.msgType);
      break;
    default:
      log(1, "llNK_Run OnRecvHeader packetlen overflow: %u.", h.bodyLen);
      break;
  }
  if (code != 0) {
    setError(in, code);
    return;
  }
  if (h.packetType == NKPKT_TYPE_KEEPALIVE) {
    armHeaderRead(in);
    return;
  }
  in->recvHeader = false;
  in->recvOffset = 0;
  if (!kept(in, h)) {
    // Checked as a kept body would be, at once: nothing of it is deciphered.
    if (llNKCipher_CheckLength(h.ctrlFlag, h.bodyLen) != 0) {
      log(1, "llNK_Run OnRecvBody invalid length: %u.", h.bodyLen);
      setError(in, NKPKT_ERR_BLOCKLEN);
      return;
    }
    in->skipLeft = h.bodyLen;
    return;
  }
  // Charged from what the header announces, before the body is allocated.
  bool refused = false;
  HeldPacketPtr p = makeHeld(in, packetBytes(hs, h.bodyLen), &refused, [&] { return llNKPacket_Create(hs, h.bodyLen); });
  if (!p) {
    if (refused)
      log(1, "llNK_Run OnRecvHeader body of %u bytes refused: no room.", h.bodyLen);
    else
      log(1, hs == NKPKT_DEVICE_HEADER_LEN ? "llNK_Run OnRecvHeader pRecvPacket CreateDevice failed."
                                           : "llNK_Run OnRecvHeader pRecvPacket CreatePlatform failed.");
    setError(in, kErrMemory);
    return;
  }
  // The header is kept exactly as it came (body offset and peer fields included).
  std::memcpy(p->buffer, in->work, static_cast<size_t>(hs));
  llNKPacket_SetTransID(p.get(), h.transId);
  in->recving = std::move(p);
}

void onRecvBody(Instance* in) {
  HeldPacketPtr p = std::move(in->recving);
  armHeaderRead(in);
  const int crypt = llNKPacket_GetCtrlFlag(p.get());
  if (llNKCipher_Decrypt(&in->cipher, crypt, p->body, p->bodyLen) != 0) {
    log(1, "llNK_Run OnRecvBody invalid length: %u.", p->bodyLen);
    setError(in, NKPKT_ERR_BLOCKLEN);
    return;
  }
  const int msgType = p->buffer[6];
  const uint32_t id = llNKPacket_GetTransID(p.get());
  switch (msgType) {
    case NKPKT_MSG_REQUEST:
      MiniList_AddTail(&in->requests, p.release());
      noteLength(&in->requests, 7);
      return;
    case NKPKT_MSG_RESPONSE:
      // Its request may have been cancelled while the body came.
      if (!MiniList_FindNodeByID(&in->pending, id) || MiniList_FindNodeByID(&in->responses, id)) return;
      MiniList_AddTail(&in->responses, p.release());
      noteLength(&in->responses, 3);
      return;
    case NKPKT_MSG_NOTIFY:
      MiniList_AddTail(&in->notifies, p.release());
      noteLength(&in->notifies, 4);
      return;
    case NKPKT_MSG_REPORT:
      MiniList_AddTail(&in->reports, p.release());
      return;
    default:  // 5, 6, 7: extended notifies
      llNKPacket_SetNotifyType(p.get(), msgType);
      MiniList_AddTail(&in->notifiesEx, p.release());
      noteLength(&in->notifiesEx, 5);
      return;
  }
}

// One piece of a body read past has come (a piece is at most the work buffer).
void onSkipped(Instance* in, uint32_t piece) {
  in->skipLeft -= piece;
  if (in->skipLeft == 0) armHeaderRead(in);
}

}  // namespace

void recvPump(Instance* in) {
  for (;;) {
    // A body with no bytes (kept, or read past) ends without a read.
    const bool bodyEnds = !in->recvHeader && (in->recving ? in->recving->bodyLen == 0 : in->skipLeft == 0);
    // Nothing new on the socket since it was found drained, and nothing buffered: the
    // caller's next readiness report brings the step back here.
    if (in->readinessByCaller && in->readAhead.drained() && in->readAhead.size() == 0 && !bodyEnds) return;
    const uint32_t piece = std::min<uint32_t>(in->skipLeft, kWorkSize);
    int r;
    if (in->recvHeader)
      r = in->readAhead.recv(in->sock, in->work, &in->recvOffset, in->headerSize(), false);
    else if (bodyEnds)
      r = 0;
    else if (in->recving)
      r = in->readAhead.recv(in->sock, in->recving->body, &in->recvOffset, static_cast<int>(in->recving->bodyLen),
                             false);
    else
      r = in->readAhead.recv(in->sock, in->work, &in->recvOffset, static_cast<int>(piece), false);
    if (r == -1) {
      setError(in, kErrRecv);
      return;
    }
    if (r == 1) return;
    in->lastRecv = OBL_GetTickCount();
    if (r == 2) return;
    if (in->recvHeader)
      onRecvHeader(in);
    else if (in->recving)
      onRecvBody(in);
    else
      onSkipped(in, piece);
    if (in->error != 0) return;
  }
}

void sendPump(Instance* in) {
  for (;;) {
    if (!in->sending) {
      in->sending.reset(static_cast<llNKPacket*>(MiniList_RemoveHead(&in->sendQueue)));
      if (!in->sending) return;
      in->sendOffset = 0;
    }
    int r = YST_TCPSendDataNB(in->sock, in->sending->buffer, &in->sendOffset,
                              static_cast<int>(llNKPacket_GetTotalLen(in->sending.get())));
    if (r == -1) {
      setError(in, kErrSend);
      return;
    }
    if (r == 1) return;
    in->lastSend = OBL_GetTickCount();
    if (r == 2) return;
    in->sending.reset();
  }
}

int pollInfo(Instance* in, int* sock, int* events) {
  constexpr int kRead = 1, kWrite = 2;
  if (in->error != 0) return in->error;
  *sock = in->sock;
  *events = 0;
  switch (in->status) {
    case kConnectProbe:
      if (in->byProxy) return 1;
      *events = kWrite;
      return 0;
    case kRegister:
      // A registration step either sends or receives one piece.
      *events = in->regState == RegState::SendRequest || in->regState == RegState::SendAnswer ? kWrite : kRead;
      return 0;
    case kOnline:
      // Messages received in a step after the caller took its last ones (its receive calls
      // step too) are there to take now: the socket will not tell.
      if (MiniList_GetCount(&in->responses) > 0 || MiniList_GetCount(&in->notifies) > 0 ||
          MiniList_GetCount(&in->notifiesEx) > 0)
        return 3;
      *events = kRead;
      if (in->sending || MiniList_GetCount(&in->sendQueue) > 0) *events |= kWrite;
      return 0;
    default:
      return 1;
  }
}

int timerInfo(Instance* in, int* ms) {
  if (in->error != 0) return in->error;
  const uint32_t now = OBL_GetTickCount();
  // Each check in the step is "more than", so the work falls due a millisecond after the
  // limit; a limit already passed is due at once.
  auto left = [now](uint32_t since, uint32_t limit) -> int64_t {
    return static_cast<int64_t>(limit) + 1 - static_cast<int64_t>(static_cast<uint32_t>(now - since));
  };
  int64_t due = left(in->lastRecv, in->sessionTimeoutMs);
  if (in->status == kOnline) {
    due = std::min(due, left(in->lastSend, in->keepaliveMs));
    for (void* n = MiniList_GetHead(&in->pending); n; n = MiniList_GetNext(&in->pending, n)) {
      due = std::min(due, left(llNKPacket_GetCreateTime(static_cast<llNKPacket*>(n)), in->requestTimeoutMs));
    }
  }
  *ms = static_cast<int>(std::clamp<int64_t>(due, 0, INT32_MAX));
  return 0;
}

}  // namespace nk
