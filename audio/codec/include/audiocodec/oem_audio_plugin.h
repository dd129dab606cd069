/* The interface of audio plug-ins: a decoder plug-in is the shared object OEM_AD.so, an
 * encoder plug-in OEM_AE.so, each in a folder "P#####_name" (P or p, the five decimal
 * digits of the producer or codec id it serves, an underscore, any text) of the plug-in
 * directory given at start-up. Plain C; the entry points are looked up by name.
 *
 * A plug-in runs inside the process that loads it. A C++ exception that leaves an entry
 * point is caught and reported as a failure of that call, but a plug-in that crashes
 * (a bad pointer, an abort, a signal) ends the whole process: nothing guards against it.
 * The folder and the file must not be writable by group or others and must belong to
 * root or to the user running the process, or the plug-in is refused. A plug-in finds
 * the libraries it depends on through its own RPATH (for instance $ORIGIN). */
#ifndef AUDIOCODEC_OEM_AUDIO_PLUGIN_H
#define AUDIOCODEC_OEM_AUDIO_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One frame handed to a decoder plug-in. data/size in; name, out contents and outSize
 * written by the plug-in. out has room for the frame's PCM bytes per sub-frame (fixed
 * form) or for what is left of the 20500-byte output (variable form). */
typedef struct AudioPluginFrame {
  const void *data;
  int size;
  char name[16]; /* algorithm name, written by the plug-in */
  void *out;
  int outSize;
} AudioPluginFrame;

/* What an encoder plug-in reports for an algorithm; the caller puts the name first. */
typedef struct AudioEncoderAlgInfo {
  char name[16];
  uint16_t subFrameSize; /* bytes of one sub-frame with its 4-byte head */
  uint8_t channels;
  uint8_t bitsPerSample;
  uint16_t rateDiv100;         /* sample rate / 100 */
  uint16_t subFramesPerPacket; /* 0: the plug-in writes the whole body in one call */
  uint32_t pcmBytesPerSubFrame;
} AudioEncoderAlgInfo;

/* One encoding call. outSize: in, the capacity where the form needs it; out, the bytes
 * written. */
typedef struct AudioEncoderPluginFrame {
  int reserved;
  const short *pcm;
  int pcmBytes;
  unsigned char *out;
  int outSize;
} AudioEncoderPluginFrame;

/* Decoder plug-in (OEM_AD.so). Every function returns 0 on success. */
typedef int (*OEM_AD_QueryLibInfo_Fn)(void *info); /* required, never called */
typedef int (*OEM_AD_Create_Fn)(void **instance, const char *folder);
typedef void (*OEM_AD_Delete_Fn)(void *instance);
typedef int (*OEM_AD_DecFrm_Fn)(void *instance, AudioPluginFrame *frame);

/* Encoder plug-in (OEM_AE.so). */
typedef int (*OEM_AE_QueryLibInfo_Fn)(void *info); /* required, never called */
typedef int (*OEM_AE_QueryAlgInfo_Fn)(void *instance, AudioEncoderAlgInfo *info);
typedef int (*OEM_AE_Create_Fn)(void **instance, const char *folder);
typedef void (*OEM_AE_Delete_Fn)(void *instance);
typedef int (*OEM_AE_SetAlg_Fn)(void *instance, const char *name);
typedef int (*OEM_AE_EncFrm_Fn)(void *instance, AudioEncoderPluginFrame *frame);

#ifdef __cplusplus
}
#endif

#endif
