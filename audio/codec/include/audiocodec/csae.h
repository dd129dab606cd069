/* CSAE: the encoder plug-in layer. One state holds at most one OEM_AE plug-in and
 * reloads when another codec id is selected or queried. Not exported. */
#ifndef AUDIOCODEC_CSAE_H
#define AUDIOCODEC_CSAE_H

#include <stdint.h>

#include "audiocodec/oem_audio_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CSAE CSAE;

enum {
  CSAE_ERR_NO_INSTANCE = -1, /* no plug-in, or the output does not fit */
  CSAE_ERR_PCM = -2,         /* PCM that is not the plug-in's count of sub-frames */
  CSAE_ERR_LIST = -101,
  CSAE_ERR_NO_PLUGIN = -102,
  CSAE_ERR_ENTRY = -103,
  CSAE_ERR_CREATE = -104,
  CSAE_ERR_PLUGIN = -105, /* the plug-in threw */
  CSAE_ERR_LOADED = -300,
  CSAE_ERR_SUB_FRAME = -400 /* the plug-in wrote a sub-frame of another size */
};

int CSAE_GlobalInit(const char *dir);
int CSAE_Create(CSAE **state);
void CSAE_Delete(CSAE *state);
int CSAE_Load(CSAE *state, uint16_t codecId);
void CSAE_Unload(CSAE *state);
int CSAE_SetAlg(CSAE *state, uint16_t codecId, const char *name);
int CSAE_QueryAlgInfo(CSAE *state, uint16_t codecId, AudioEncoderAlgInfo *info);
/* frame->out receives the body (audio frame head and sub-frames); frame->outSize in: its
 * capacity, out: the body length. */
int CSAE_EncFrm(CSAE *state, AudioEncoderPluginFrame *frame);

#ifdef __cplusplus
}
#endif

#endif
