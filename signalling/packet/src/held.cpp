// Charging what a session holds for its caller, record by record.
#include "nkpacket/held.h"

#include <algorithm>

size_t llNKPacket_HeldBytesOf(const llNKPacket* p) {
  // After DetachBody the record holds only itself, so it is charged the fixed record size instead
  // of its buffer.
  return p->buffer ? llNKPacket_HeldBytes(p->headerSize, p->bodyLen) : NKPKT_RECORD_BYTES;
}

bool llNKHeld_Hold(llNKHeld* h, size_t bytes) {
  // The callback is asked first; a non-zero answer refuses the charge and leaves the count
  // unchanged.
  if (h->fun && h->fun(h->context, static_cast<long long>(bytes)) != 0) return false;
  h->bytes += bytes;
  return true;
}

void llNKHeld_Unhold(llNKHeld* h, size_t bytes) {
  // Clamping to what is held keeps the size_t count from wrapping when more is released than was
  // charged.
  bytes = std::min(bytes, h->bytes);
  if (bytes == 0) return;
  h->bytes -= bytes;
  if (h->fun) h->fun(h->context, -static_cast<long long>(bytes));
}

int llNKHeld_SetFun(llNKHeld* h, llNKHoldFun fun, void* context) {
  // While bytes are charged the callback cannot change, so those bytes are released to the same
  // callback that took them.
  if (h->bytes != 0) return 1;
  h->fun = fun;
  h->context = context;
  return 0;
}

void llNKHeld_FreePacket(llNKHeld* h, llNKPacket* p) {
  if (!p) return;
  llNKHeld_Unhold(h, llNKPacket_HeldBytesOf(p));
  llNKPacket_Free(p);
}

void llNKHeld_DeleteNode(llNKHeld* h, MiniList* q, llNKPacket* p) {
  MiniList_RemoveNode(q, p);
  llNKHeld_FreePacket(h, p);
}

void llNKHeld_FreeQueue(llNKHeld* h, MiniList* q) {
  while (auto* p = static_cast<llNKPacket*>(MiniList_RemoveHead(q))) llNKHeld_FreePacket(h, p);
}

uint8_t* llNKHeld_DetachBody(llNKHeld* h, llNKPacket* p, uint32_t* length) {
  const size_t before = llNKPacket_HeldBytesOf(p);
  uint8_t* body = llNKPacket_DetachBody(p, length);
  // The difference is uncharged only when a body is handed out; on failure the record keeps its
  // buffer and its charge.
  if (body) llNKHeld_Unhold(h, before - llNKPacket_HeldBytesOf(p));
  return body;
}
