#ifndef LIST_MINILIST_H
#define LIST_MINILIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every record kept in a MiniList starts with this head: the link first, then the 32-bit id
 * that MiniList_FindNodeByID compares (the signalling client keeps transaction ids there).
 * The records belong to the caller; the list only links them. */
typedef struct MiniListNode {
  struct MiniListNode *next;
  uint32_t id;
} MiniListNode;

/* Empty: head and tail null, count 0. The tail's link is always null. */
typedef struct MiniList {
  MiniListNode *head;
  MiniListNode *tail;
  int count;
} MiniList;

typedef void (*MiniList_Release)(void *node);

/* Nodes are passed as void* so that callers hand over their own records (which begin with a
 * MiniListNode) without casts. No locking here: the owner's lock covers the list. */
void MiniList_Init(MiniList *list);
void MiniList_AddTail(MiniList *list, void *node);
void *MiniList_RemoveHead(MiniList *list);
/* Returns the node that followed the removed one (null when it was the last, or when the node
 * is not in the list, which then stays untouched). */
void *MiniList_RemoveNode(MiniList *list, void *node);
void MiniList_DeleteNode(MiniList *list, void *node, MiniList_Release release);
void *MiniList_FindNodeByID(MiniList *list, uint32_t id);
int MiniList_GetCount(MiniList *list);
void *MiniList_GetHead(MiniList *list);
void *MiniList_GetNext(MiniList *list, void *node);
void MiniList_RemoveAll(MiniList *list, MiniList_Release release);
/* RemoveAll with free(): only for nodes that came from malloc. */
void MiniList_FreeAll(MiniList *list);

#ifdef __cplusplus
}
#endif

#endif
