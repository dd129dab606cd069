#pragma once
/*
 * What a signalling session holds for its caller: the packet records of its queues and
 * transfers, charged through the caller's hook before they are allocated and given back
 * as they go. A platform decides how large the messages it sends are and how many wait:
 * the caller, who answers for its memory, learns of each before the session allocates it.
 *
 * One per session (the signalling client's instance, the producer's device session), used
 * under that session's lock.
 */
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "list/MiniList.h"
#include "nkpacket/llNKPacket.h"

// Called with bytes > 0 before they are allocated (0 allows, anything else refuses) and
// with bytes < 0 when they go.
using llNKHoldFun = int (*)(void* context, long long bytes);

struct llNKHeld {
  llNKHoldFun fun = nullptr;  // null: nothing is charged, everything is allowed
  void* context = nullptr;
  size_t bytes = 0;  // charged and not yet given back
};

// A record holds itself and, while its buffer is attached, header room, body and the
// closing zero byte; a record without buffer (a pending request's) holds itself only.
inline constexpr size_t NKPKT_RECORD_BYTES = sizeof(llNKPacket);
inline size_t llNKPacket_HeldBytes(int headerSize, uint32_t bodyLen) {
  return NKPKT_RECORD_BYTES + static_cast<size_t>(headerSize) + bodyLen + 1;
}
size_t llNKPacket_HeldBytesOf(const llNKPacket* p);

// Charges `bytes` before they are allocated: true, or false (nothing charged) when the
// caller's hook refuses them.
bool llNKHeld_Hold(llNKHeld* h, size_t bytes);
void llNKHeld_Unhold(llNKHeld* h, size_t bytes);
// 0 set, 1 refused because something is held already (it would then be charged to one
// hook and given back to another).
int llNKHeld_SetFun(llNKHeld* h, llNKHoldFun fun, void* context);

// Frees a record and gives back what it held.
void llNKHeld_FreePacket(llNKHeld* h, llNKPacket* p);
// Unlinks the record from the queue and frees it; every record of a queue.
void llNKHeld_DeleteNode(llNKHeld* h, MiniList* q, llNKPacket* p);
void llNKHeld_FreeQueue(llNKHeld* h, MiniList* q);
// llNKPacket_DetachBody, with the body given back: it is the caller's from here on.
uint8_t* llNKHeld_DetachBody(llNKHeld* h, llNKPacket* p, uint32_t* length);

// A record held outside the queues (being received, being sent, just taken off a queue);
// a queue owns what it links, so ownership passes with release().
struct llNKHeldFree {
  llNKHeld* held;
  void operator()(llNKPacket* p) const noexcept { llNKHeld_FreePacket(held, p); }
};
using llNKHeldPacketPtr = std::unique_ptr<llNKPacket, llNKHeldFree>;

// A record charged before `make` makes it (`bytes`: its llNKPacket_HeldBytes): null with
// *refused set when the caller's hook refuses it, null when memory is short; nothing stays
// charged then.
template <class Make>
llNKHeldPacketPtr llNKHeld_Make(llNKHeld* h, size_t bytes, bool* refused, Make make) {
  *refused = !llNKHeld_Hold(h, bytes);
  if (*refused) return llNKHeldPacketPtr(nullptr, llNKHeldFree{h});
  llNKHeldPacketPtr p(make(), llNKHeldFree{h});
  if (!p) llNKHeld_Unhold(h, bytes);
  return p;
}
