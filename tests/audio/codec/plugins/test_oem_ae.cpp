// An encoder plug-in for the tests. "FAKE2": two 164-byte sub-frames of 320 PCM bytes,
// each written as codec 0x30 and the high bytes of its samples; "BADSIZE": the same with
// one byte short; "VAR": the whole body in one call as one item; "POSITIVE": fails with
// its own positive code 300, which must never read as a length.
#include <cstdint>
#include <cstring>
#include <string>

#include "audiocodec/oem_audio_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

PLUGIN_EXPORT int OEM_AE_QueryLibInfo(void*) { return 0; }

PLUGIN_EXPORT int OEM_AE_Create(void** instance, const char*) {
  *instance = new std::string;
  return 0;
}

PLUGIN_EXPORT void OEM_AE_Delete(void* instance) { delete static_cast<std::string*>(instance); }

PLUGIN_EXPORT int OEM_AE_QueryAlgInfo(void*, AudioEncoderAlgInfo* info) {
  const std::string name = info->name;
  if (name != "FAKE2" && name != "BADSIZE" && name != "VAR" && name != "POSITIVE") return -7;
  info->channels = 1;
  info->bitsPerSample = 16;
  info->rateDiv100 = 80;
  info->pcmBytesPerSubFrame = 320;
  info->subFramesPerPacket = name == "VAR" ? 0 : 2;
  info->subFrameSize = name == "VAR" ? 0 : 164;
  return 0;
}

PLUGIN_EXPORT int OEM_AE_SetAlg(void* instance, const char* name) {
  *static_cast<std::string*>(instance) = name;
  return 0;
}

PLUGIN_EXPORT int OEM_AE_EncFrm(void* instance, AudioEncoderPluginFrame* frame) {
  const std::string& name = *static_cast<std::string*>(instance);
  const int samples = frame->pcmBytes / 2;
  if (name == "POSITIVE") return 300;
  if (name == "VAR") {
    const int length = samples + 4;
    if (frame->outSize < length + 4) return -9;
    std::uint8_t* o = frame->out;
    o[0] = static_cast<std::uint8_t>(length), o[1] = static_cast<std::uint8_t>(length >> 8), o[2] = o[3] = 0;
    o[4] = 0x31, o[5] = o[6] = o[7] = 0;
    for (int i = 0; i < samples; ++i) o[8 + i] = static_cast<std::uint8_t>(frame->pcm[i] >> 8);
    frame->outSize = length + 4;
    return 0;
  }
  std::uint8_t* o = frame->out;
  o[0] = 0x30, o[1] = o[2] = o[3] = 0;
  for (int i = 0; i < samples; ++i) o[4 + i] = static_cast<std::uint8_t>(frame->pcm[i] >> 8);
  frame->outSize = name == "BADSIZE" ? 163 : 164;
  return 0;
}
