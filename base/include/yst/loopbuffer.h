/* Byte ring keeping the most recent output; holds at most size - 1 bytes. */
#ifndef YST_LOOPBUFFER_H
#define YST_LOOPBUFFER_H

#include "yst/yst.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LoopBuffer LoopBuffer;

YST_API LoopBuffer* LoopBuffer_Create(int size);
YST_API void LoopBuffer_Delete(LoopBuffer* lb);
YST_API int LoopBuffer_Write(LoopBuffer* lb, const void* data, int n, int overwrite);
YST_API int LoopBuffer_Read(LoopBuffer* lb, void* out, int n);

#ifdef __cplusplus
}
#endif

#endif
