/* Video decoder plug-ins of the render library (Belmar), and the decoder-service libraries
 * loaded beside them. For writers of plug-ins: this header is the whole interface.
 *
 * Started with a plug-in directory DIR/, the library decodes video through plug-ins:
 *   DIR/P#####_<any name>/OEM_VD.so   one per producer: the five digits are the producer id
 *                                     of the frames it decodes (the first such folder in
 *                                     sorted order is taken);
 *   DIR/P00001_VY/tz_common.so        the decoder service, required (TZC_* calls);
 *   DIR/P00001_VY/VYNVD.so            the GPU decoder library, optional (VYNVD_* calls).
 * Each is loaded by its absolute path (dlopen, RTLD_NOW | RTLD_LOCAL): give a plug-in's own
 * libraries an RPATH ($ORIGIN) to be found. The directory, the folders and the files must
 * be owned by root or by the user running the program and not be writable by group or
 * others; anything else is refused. The library's folder search path and PATH are left as
 * they are.
 *
 * Calls are made from the render instance's video thread, one at a time per decoder handle.
 * C++ exceptions thrown through these calls are caught and count as failures; a plug-in
 * that crashes (a bad pointer, an abort) ends the whole process. */
#ifndef PLUGIN_OEM_VD_H
#define PLUGIN_OEM_VD_H

#ifdef __cplusplus
extern "C" {
#endif

/* A decoded picture, 8-bit 4:2:0. format 1 (I420): Y, U and V planes, the chroma planes
 * at stride / 2; format 0 (NV12): Y, then the interleaved U, V pairs in `u` at stride (v
 * unused). Width and height at most 16 above the size the decoder was created for. */
typedef struct OEM_VD_Picture {
  int format;
  unsigned char *y;
  unsigned char *u;
  unsigned char *v;
  unsigned short width;
  unsigned short height;
  unsigned short reserved;
  unsigned short stride; /* of the Y plane */
} OEM_VD_Picture;

enum { OEM_VD_FORMAT_NV12 = 0, OEM_VD_FORMAT_I420 = 1 };

/* One decode: `data` points at byte 28 of the video frame (its codec byte; the access unit
 * follows 12 bytes further), `length` counts from there. On success the plug-in may put a
 * short text into `text` (NUL-terminated) and fills `picture`, which stays the plug-in's
 * until OEM_VD_Unlock. */
typedef struct OEM_VD_DecRecord {
  const unsigned char *data;
  int length;
  char text[64];
  OEM_VD_Picture picture;
} OEM_VD_DecRecord;

/* Entry points of OEM_VD.so; each answers 0 on success. */
typedef int (*OEM_VD_QueryLibInfo_fn)(void *info); /* looked up, never called */
typedef int (*OEM_VD_Create_fn)(void **handle, int hwAccel, const char *folder, int width, int height);
typedef int (*OEM_VD_Delete_fn)(void *handle);
typedef int (*OEM_VD_DecFrm_fn)(void *handle, OEM_VD_DecRecord *record);
typedef int (*OEM_VD_Unlock_fn)(void *handle, OEM_VD_Picture *picture);

/* Entry points of tz_common.so: TZC_GlobalInit (its folder, with a trailing '/') answers 0
 * to be used; TZC_Create, TZC_Delete and TZC_Decode must exist but are never called. */
typedef int (*TZC_GlobalInit_fn)(const char *folder);
typedef void (*TZC_GlobalClose_fn)(void);
typedef void *(*TZC_Any_fn)(void);

/* Entry points of VYNVD.so: its result is only logged. */
typedef int (*VYNVD_GlobalInit_fn)(const char *folder, int reserved1, int reserved2);
typedef void (*VYNVD_GlobalClose_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
