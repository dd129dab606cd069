#include "utilities/MiniListExtras.h"

// Works on the list header directly so that Yestra needs no copy of the list code.
extern "C" {

void *MiniList_FindNodeByIdx(MiniList *list, int index) {
  if (!list || index < 0) return nullptr;
  MiniListNode *n = list->head;
  for (; n && index > 0; --index) n = n->next;
  return n;
}

int MiniList_IsEmpty(MiniList *list) { return (!list || !list->head) ? 1 : 0; }

}  // extern "C"
