/* For the readers inside this project (the gateway's play thread, the capture tools): the
 * instance's frame queue as a descriptor to sleep on, so that a reader wakes when a frame is
 * there rather than asking on a clock. Not one of the library's published calls. */
#ifndef SORVEL_SORVEL_READY_H
#define SORVEL_SORVEL_READY_H

#include "sorvel/sorvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A descriptor that polls readable (POLLIN) while frames (silence frames included) wait for
 * Sorvel_ReadFrame, and from the start of Sorvel_Close on, so that a reader asleep on it
 * wakes when the instance closes; -1 for a null handle. It belongs to the instance: never
 * read, written or closed by the caller, and gone when Sorvel_Close returns. */
SORVEL_API int Sorvel_GetReadyFd(_TSorvel *h);

#ifdef __cplusplus
}
#endif

#endif
