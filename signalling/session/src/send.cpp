// Queueing requests, responses and notifies for the send pump.
#include <cstdlib>
#include <cstring>

#include "nksession/engine.h"
#include "obl/obl.h"

namespace nk {
namespace {

// Lists longer than this are logged only at each 1024th entry, for example at 9216 and 10240.
constexpr int kLongList = 8192;

// Returns 2 for a null destination, a null body, a length of 0 or less, or a crypt outside 0..3;
// otherwise it returns 0.
int checkArgs(const char* caller, const char* dstId, const char* body, int length, int crypt) {
  if (!dstId) {
    log(1, "%s invalid pszDstID.", caller);
    return 2;
  }
  if (!body) {
    log(1, "%s invalid pMsgBody.", caller);
    return 2;
  }
  if (length <= 0) {
    log(1, "%s invalid iBodyLen: %d.", caller, length);
    return 2;
  }
  if (crypt < 0 || crypt > 3) {
    log(1, "%s invalid iCrypt: %d.", caller, crypt);
    return 2;
  }
  return 0;
}

// Queues the message: 0, 1 queue full, -4 no memory or no room, -1 the body cannot be filled.
int enqueue(Instance* in, const char* caller, int dstType, const char* dstId, const char* body, int length, int crypt,
            int msgType, uint32_t transId, int domainRoad) {
  const int queued = MiniList_GetCount(&in->sendQueue);
  // The test is "more than", so a queue of exactly maxSendList still takes one more packet.
  if (queued > in->maxSendList) {
    log(1, "%s send list overflow: %d.", caller, queued);
    return 1;
  }
  if (static_cast<uint32_t>(length) > NKPKT_MAX_BODY_LEN) return -1;
  const int hs = in->headerSize();
  bool refused = false;
  // The packet is charged at its padded body size before it is built. A null result with refused
  // unset means the build itself failed.
  HeldPacketPtr p = makeHeld(in, packetBytes(hs, llNKPacket_PaddedLen(static_cast<uint32_t>(length))), &refused, [&] {
    return llNKPacket_Build(hs, &in->cipher, crypt, msgType, transId, body, static_cast<uint32_t>(length), dstType,
                            dstId, domainRoad);
  });
  if (refused) log(1, "%s no room for %d bytes.", caller, length);
  if (!p) return -4;
  MiniList_AddTail(&in->sendQueue, p.release());
  return 0;
}

}  // namespace

// The order of steps matters. doRun first surfaces an earlier error. Then the pending record is
// made, then the packet is queued. Only on success is the record listed and the counter advanced,
// from 0xFFFFFFFE straight to 0. When queueing fails, the record is freed with its holder and the
// same id is used next time.
int doSendRequest(Instance* in, int dstType, const char* dstId, const char* body, int length, int crypt,
                  uint32_t* transId, bool pending, int domainRoad) {
  const char* caller = "llNK_doSendRequest";
  if (!in) {
    log(1, "%s invalid handle.", caller);
    return 2;
  }
  if (int r = checkArgs(caller, dstId, body, length, crypt)) return r;
  if (!transId) {
    log(1, "%s invalid puiTransID.", caller);
    return 2;
  }
  std::lock_guard<std::recursive_mutex> guard(in->lock);
  if (in->status != kOnline) {
    log(1, "%s invalid status: %d.", caller, in->status);
    return 4;
  }
  if (int r = doRun(in)) return r;
  const uint32_t id = in->transCounter;
  // The pending entry first: a request that went out without one would have its answer
  // dropped on arrival.
  HeldPacketPtr entry(nullptr, HeldFree{in});
  if (pending) {
    bool refused = false;
    entry = makeHeld(in, kRecordBytes, &refused,
                     [] { return static_cast<llNKPacket*>(std::calloc(1, sizeof(llNKPacket))); });
    if (refused) log(1, "%s no room for %d bytes.", caller, length);
    if (!entry) return -4;
    entry->link.id = id;
    // This tick starts the request's time-out, which takeResponse and timerInfo measure.
    entry->createTick = OBL_GetTickCount();
  }
  if (int r = enqueue(in, caller, dstType, dstId, body, length, crypt, NKPKT_MSG_REQUEST, id, domainRoad)) return r;
  if (pending) {
    MiniList_AddTail(&in->pending, entry.release());
    const int n = MiniList_GetCount(&in->pending);
    if (n > kLongList && n % 1024 == 0) log(3, "llNK_doSendRequest stSendRequestPacketList TOO LONG: %d.", n);
  }
  *transId = id;
  // 0xFFFFFFFF is never given out.
  in->transCounter = id >= 0xFFFFFFFEu ? 0 : id + 1;
  // The second step starts sending the new packet at once.
  if (int r = doRun(in)) return r;
  logMessageText(in, "llNK_doSendRequest", &id, body, length);
  return 0;
}

// caller only names the log line. transId is used as given, so it should be the id of the request
// being answered.
int doSendResponse(Instance* in, int dstType, const char* dstId, const char* body, int length, int crypt,
                   uint32_t transId, int domainRoad, int msgType, const char* caller) {
  if (!in) {
    log(1, "llNK_doSendResponse invalid handle.");
    return 2;
  }
  if (int r = checkArgs("llNK_doSendResponse", dstId, body, length, crypt)) return r;
  // Only types 2 and 3 and the extended types 5..7 are accepted.
  if (msgType != 2 && msgType != 3 && (msgType < 5 || msgType > 7)) {
    log(1, "llNK_doSendResponse invalid iMsgType:%d.", msgType);
    return 2;
  }
  std::lock_guard<std::recursive_mutex> guard(in->lock);
  if (in->status != kOnline) {
    log(1, "llNK_doSendResponse invalid status: %d.", in->status);
    return 4;
  }
  if (int r = doRun(in)) return r;
  if (int r = enqueue(in, "llNK_doSendResponse", dstType, dstId, body, length, crypt, msgType, transId, domainRoad))
    return r;
  if (int r = doRun(in)) return r;
  logMessageText(in, caller, &transId, body, length);
  return 0;
}

}  // namespace nk
