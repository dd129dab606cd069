/* Sample and text conversions and the GPS distance of the media producer. */
#ifndef UTILITIES_CONVERSIONS_H
#define UTILITIES_CONVERSIONS_H

#include "utilities/utilities.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* G.711 A-law expansion of one code byte. */
UTIL_API int16_t ALaw_Decode(unsigned char code);

/* GBK text (NUL-terminated) to UTF-16 units, no terminator written. Without an output, or
 * with a capacity of 0 or less, returns the number of characters; otherwise converts
 * min(capacity, count) characters and returns that number. Codes outside GBK give '?'. */
UTIL_API int GBKToUnicode(const char *gbk, uint16_t *out, int capacity);

/* UTF-16 text ending in a 0 unit to UTF-8 (no terminator written; units encoded one by one).
 * Without an output or with a size of 0 or less, returns the bytes the whole text needs;
 * otherwise writes the leading characters that fit and returns the bytes written. */
UTIL_API int UnicodeToUTF8(const uint16_t *text, char *out, int size);

/* GBK text to NUL-terminated UTF-8: at most size - 1 bytes and the NUL; returns the UTF-8
 * length. Without an output, the length the whole text needs. With an output but no room
 * (size below 1), nothing is written and 0 returned; 0 also when memory is short. */
UTIL_API int GBKToUTF8(const char *gbk, char *out, int size);

/* Equirectangular distance in metres between two positions given in degrees. */
UTIL_API double GPS_GetDistance(double lat1, double lon1, double lat2, double lon2);

#ifdef __cplusplus
}
#endif

#endif
