#include "list/MiniList.h"

#include <cstdlib>

namespace {

MiniListNode *as_node(void *p) { return static_cast<MiniListNode *>(p); }

// Unlinks target and reports whether it was in the list; a node of another list (or none)
// is left alone, since unlinking it blindly would corrupt both lists.
bool unlink_node(MiniList *list, MiniListNode *target, MiniListNode **following) {
  *following = nullptr;
  if (!list || !target) return false;
  MiniListNode *prev = nullptr;
  MiniListNode *cur = list->head;
  while (cur && cur != target) {
    prev = cur;
    cur = cur->next;
  }
  if (!cur) return false;
  *following = cur->next;
  if (prev)
    prev->next = cur->next;
  else
    list->head = cur->next;
  if (list->tail == cur) list->tail = prev;
  cur->next = nullptr;
  list->count--;
  return true;
}

}  // namespace

extern "C" {

void MiniList_Init(MiniList *list) {
  if (!list) return;
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

void MiniList_AddTail(MiniList *list, void *node) {
  if (!list || !node) return;
  MiniListNode *n = as_node(node);
  n->next = nullptr;
  if (list->tail)
    list->tail->next = n;
  else
    list->head = n;
  list->tail = n;
  list->count++;
}

void *MiniList_RemoveHead(MiniList *list) {
  if (!list || !list->head) return nullptr;
  MiniListNode *n = list->head;
  list->head = n->next;
  if (!list->head) list->tail = nullptr;
  n->next = nullptr;
  list->count--;
  return n;
}

void *MiniList_RemoveNode(MiniList *list, void *node) {
  MiniListNode *following = nullptr;
  unlink_node(list, as_node(node), &following);
  return following;
}

void MiniList_DeleteNode(MiniList *list, void *node, MiniList_Release release) {
  MiniListNode *following = nullptr;
  // Release only what really was linked here: releasing a foreign node would free it while
  // its own list still points at it.
  if (unlink_node(list, as_node(node), &following) && release) release(node);
}

void *MiniList_FindNodeByID(MiniList *list, uint32_t id) {
  if (!list) return nullptr;
  for (MiniListNode *cur = list->head; cur; cur = cur->next) {
    if (cur->id == id) return cur;
  }
  return nullptr;
}

int MiniList_GetCount(MiniList *list) { return list ? list->count : 0; }

void *MiniList_GetHead(MiniList *list) { return list ? list->head : nullptr; }

void *MiniList_GetNext(MiniList *list, void *node) {
  (void)list;
  return node ? as_node(node)->next : nullptr;
}

void MiniList_RemoveAll(MiniList *list, MiniList_Release release) {
  if (!list) return;
  while (void *n = MiniList_RemoveHead(list)) {
    if (release) release(n);
  }
}

void MiniList_FreeAll(MiniList *list) { MiniList_RemoveAll(list, std::free); }

}  // extern "C"
