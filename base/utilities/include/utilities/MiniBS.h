/* Byte-stream writer (MiniBSC) and reader (MiniBSP) over a caller's buffer: heads are built
 * and taken apart field by field, every step bounds-checked. Both records are the caller's,
 * usually on the stack; nothing is allocated. */
#ifndef UTILITIES_MINIBS_H
#define UTILITIES_MINIBS_H

#include "utilities/utilities.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MINIBS_LITTLE_ENDIAN 0
#define MINIBS_BIG_ENDIAN 1

typedef struct MiniBSC {
  unsigned char *pos;   /* next byte to write */
  unsigned char *start; /* start of the buffer */
  int size;             /* buffer size in bytes */
  int big_endian;       /* MINIBS_LITTLE_ENDIAN or MINIBS_BIG_ENDIAN */
} MiniBSC;

typedef struct MiniBSP {
  const unsigned char *pos;
  const unsigned char *start;
  int size;
  int big_endian;
} MiniBSP;

/* Writer. Every add returns 1 when written, 0 when the writer is null or the value does not
 * fit in the remaining space (nothing is written then). A null buffer or a negative size
 * gives a writer without room. */
UTIL_API void MiniBSC_Init(MiniBSC *w, int big_endian, void *buffer, int size);
UTIL_API int MiniBSC_AddU8(MiniBSC *w, uint8_t v);
UTIL_API int MiniBSC_AddU16(MiniBSC *w, uint16_t v);
UTIL_API int MiniBSC_AddI16(MiniBSC *w, int16_t v);
UTIL_API int MiniBSC_AddU32(MiniBSC *w, uint32_t v);
UTIL_API int MiniBSC_AddI32(MiniBSC *w, int32_t v);
/* Little-endian whatever the writer's order. */
UTIL_API int MiniBSC_AddU32LE(MiniBSC *w, uint32_t v);
/* The bytes as they are; a negative length is refused. */
UTIL_API int MiniBSC_AddBuffer(MiniBSC *w, const void *data, int length);
/* Zero bytes up to the next multiple of 4 from the start. */
UTIL_API int MiniBSC_Align4(MiniBSC *w);
UTIL_API int MiniBSC_GetLength(MiniBSC *w);

/* Reader. Every step returns 1 when done, 0 when it would go beyond the buffer or the reader
 * is null (nothing is read or moved then). */
UTIL_API void MiniBSP_Init(MiniBSP *r, const void *buffer, int size, int big_endian);
UTIL_API int MiniBSP_GetU8(MiniBSP *r, uint8_t *out);
UTIL_API int MiniBSP_GetU16(MiniBSP *r, uint16_t *out);
/* A negative n is refused. */
UTIL_API int MiniBSP_Skip(MiniBSP *r, int n);
UTIL_API int MiniBSP_Align4(MiniBSP *r);
UTIL_API const unsigned char *MiniBSP_GetPos(MiniBSP *r);

#ifdef __cplusplus
}
#endif

#endif
