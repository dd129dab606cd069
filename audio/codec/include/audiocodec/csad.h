/* CSAD: the decoder plug-in layer. One state loads at most one OEM_AD plug-in and
 * switches whenever a frame of another producer arrives. Not exported. */
#ifndef AUDIOCODEC_CSAD_H
#define AUDIOCODEC_CSAD_H

#include <stdint.h>

#include "audiocodec/oem_audio_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CSAD CSAD;

enum {
  CSAD_ERR_LIST = -101,      /* the plug-in directory cannot be listed */
  CSAD_ERR_NO_PLUGIN = -102, /* no folder for the id, a refused folder or file, or no load */
  CSAD_ERR_ENTRY = -103,     /* an entry point is missing */
  CSAD_ERR_CREATE = -104,    /* OEM_AD_Create failed */
  CSAD_ERR_PLUGIN = -105,    /* the plug-in threw, or its output does not fit */
  CSAD_ERR_LOADED = -200     /* a plug-in is already loaded */
};

/* Stores the plug-in directory: 0; -1 for NULL or a path over 255 characters. */
int CSAD_GlobalInit(const char *dir);
int CSAD_Create(CSAD **state);
void CSAD_Delete(CSAD *state);
int CSAD_Load(CSAD *state, uint16_t producerId);
void CSAD_Unload(CSAD *state);
/* frame->data points at the audio frame head (offset 12 of the frame), frame->size counts
 * from there; frame->out has room for 20500 bytes. */
int CSAD_DecFrm(CSAD *state, uint16_t *producerIdOut, AudioPluginFrame *frame);

#ifdef __cplusplus
}
#endif

#endif
