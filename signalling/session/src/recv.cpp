// Handing queued bodies to the caller, and the response lookup by transaction id.

#include "nksession/engine.h"
#include "obl/obl.h"

namespace nk {

char* handOut(Instance* in, llNKPacket* p, int* length, int* crypt) {
  if (crypt) *crypt = llNKPacket_GetCtrlFlag(p);
  uint32_t len = 0;
  // The body is the caller's from here on.
  uint8_t* body = llNKHeld_DetachBody(&in->holdings, p, &len);
  if (!body) return nullptr;
  *length = static_cast<int>(len);
  return reinterpret_cast<char*>(body);
}

int takeResponse(Instance* in, uint32_t transId, char** body, int* length, int* crypt) {
  auto* pending = static_cast<llNKPacket*>(MiniList_FindNodeByID(&in->pending, transId));
  if (!pending) {
    log(1, "llNK_RecvResponse invalid uiTransID: %u.", transId);
    return -1;
  }
  if (auto* found = static_cast<llNKPacket*>(MiniList_FindNodeByID(&in->responses, transId))) {
    MiniList_RemoveNode(&in->responses, found);
    HeldPacketPtr rsp(found, HeldFree{in});
    char* out = handOut(in, rsp.get(), length, crypt);
    if (!out) {
      MiniList_AddTail(&in->responses, rsp.release());  // kept for a later call
      return -4;
    }
    deleteNode(in, &in->pending, pending);
    *body = out;
    logMessageText(in, "llNK_RecvResponse", &transId, out, *length);
    return 0;
  }
  const uint32_t age = OBL_GetTickCount() - llNKPacket_GetCreateTime(pending);
  if (age > in->requestTimeoutMs) {
    log(1, "llNK_RecvResponse timeout: %u.", transId);
    deleteNode(in, &in->pending, pending);
    return 3;
  }
  return 1;
}

}  // namespace nk
