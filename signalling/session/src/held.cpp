// What an instance holds for its caller, charged through the caller's hook before it is
// allocated and given back when it goes. A platform decides how large the messages it sends
// are (up to 16 MiB each) and how many wait: the caller, who answers for its memory, learns
// of each before the library allocates it. Runs under the instance lock.
#include <algorithm>

#include "nksession/engine.h"

namespace nk {

std::size_t packetBytes(const llNKPacket* p) {
  return p->buffer ? packetBytes(p->headerSize, p->bodyLen) : kRecordBytes;
}

bool hold(Instance* in, std::size_t bytes) {
  if (in->holdFun && in->holdFun(in->holdContext, static_cast<long long>(bytes)) != 0) return false;
  in->held += bytes;
  return true;
}

void unhold(Instance* in, std::size_t bytes) {
  bytes = std::min(bytes, in->held);
  if (bytes == 0) return;
  in->held -= bytes;
  if (in->holdFun) in->holdFun(in->holdContext, -static_cast<long long>(bytes));
}

int setHoldFun(Instance* in, HoldFun fun, void* context) {
  if (in->held != 0) return 1;
  in->holdFun = fun;
  in->holdContext = context;
  return 0;
}

void freePacket(Instance* in, llNKPacket* p) {
  if (!p) return;
  unhold(in, packetBytes(p));
  llNKPacket_Free(p);
}

void deleteNode(Instance* in, MiniList* q, llNKPacket* p) {
  MiniList_RemoveNode(q, p);
  freePacket(in, p);
}

void freeQueue(Instance* in, MiniList* q) {
  while (auto* p = static_cast<llNKPacket*>(MiniList_RemoveHead(q))) freePacket(in, p);
}

}  // namespace nk
