/* JPEG compression of a B, G, R picture into a growing memory buffer, in C so that the
 * error manager's longjmp crosses no C++ frame. */
#ifndef SNAPSHOT_JPEG_COMPRESS_H
#define SNAPSHOT_JPEG_COMPRESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 with *out (malloc'd, to be freed with free()) and *out_size; -1 after any libjpeg
 * error, nothing left allocated. */
int snapshot_jpeg_compress(const unsigned char *bgr, int width, int height, int quality, unsigned char **out,
                           size_t *out_size);

#ifdef __cplusplus
}
#endif

#endif
