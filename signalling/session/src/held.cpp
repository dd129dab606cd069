// What an instance holds for its caller, charged through the caller's hook before it is
// allocated and given back when it goes (nkpacket/held.h). A platform decides how large the
// messages it sends are (up to 16 MiB each) and how many wait. Runs under the instance lock.
#include "nksession/engine.h"

namespace nk {

bool hold(Instance* in, std::size_t bytes) { return llNKHeld_Hold(&in->holdings, bytes); }

void unhold(Instance* in, std::size_t bytes) { llNKHeld_Unhold(&in->holdings, bytes); }

int setHoldFun(Instance* in, HoldFun fun, void* context) { return llNKHeld_SetFun(&in->holdings, fun, context); }

void freePacket(Instance* in, llNKPacket* p) { llNKHeld_FreePacket(&in->holdings, p); }

void deleteNode(Instance* in, MiniList* q, llNKPacket* p) { llNKHeld_DeleteNode(&in->holdings, q, p); }

void freeQueue(Instance* in, MiniList* q) { llNKHeld_FreeQueue(&in->holdings, q); }

}  // namespace nk
