/* A third picture type of Belmar_SetVideoCallBack, for a caller that packs each picture
 * into its own buffer (the gateway's I420 bridge): the decoder's planes as they are, so
 * that a picture is copied once on its way out of the library instead of twice (into the
 * kept I420 picture, then by the caller).
 *
 * With type BELMAR_VIDEO_I420_PLANES the callback's data points to a BelmarI420Planes and
 * its length is the packed I420 size, width x height + 2 x (width / 2) x (height / 2): the
 * Y plane has width x height bytes, U and V (width / 2) x (height / 2) each, every row
 * starting a stride after the one before. Packed row by row (Y, then U, then V) they give
 * exactly the bytes of a type-2 callback. The planes and the structure are valid during the
 * call only, unless the callback holds the picture: when `hold` is set, hold(planes) made
 * during the call returns a reference that keeps y, u and v valid (their bytes unchanged)
 * after the call, past the instance's next pictures and its Belmar_Close, until the
 * reference is given to `release`, exactly once, on any thread. A caller can so send the
 * picture without copying it. `hold` is null, or returns null, when the picture cannot be
 * held (a picture turned, converted or from a decoder plug-in); it is then copied, as
 * without a hold. A picture kept for Belmar_Refresh is copied only while a window is set. */
#ifndef BELMAR_BELMAR_PLANES_H
#define BELMAR_BELMAR_PLANES_H

#ifdef __cplusplus
extern "C" {
#endif

enum { BELMAR_VIDEO_I420_PLANES = 3 };

typedef struct BelmarI420Planes {
  const unsigned char* y;
  const unsigned char* u;
  const unsigned char* v;
  int yStride;
  int uvStride; /* U and V share one stride */
  void* (*hold)(const struct BelmarI420Planes* planes);
  void (*release)(void* held);
  const void* picture; /* the library's own, for hold */
} BelmarI420Planes;

#ifdef __cplusplus
}
#endif

#endif
