/* Additions to the FIFO list for the media producer. */
#ifndef UTILITIES_MINILISTEXTRAS_H
#define UTILITIES_MINILISTEXTRAS_H

#include "list/MiniList.h"
#include "utilities/utilities.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The node at index (0 = head), or null when the list is shorter or index is negative. */
UTIL_API void *MiniList_FindNodeByIdx(MiniList *list, int index);
/* 1 when the list has no node, else 0. */
UTIL_API int MiniList_IsEmpty(MiniList *list);

#ifdef __cplusplus
}
#endif

#endif
