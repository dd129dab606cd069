// A decoder plug-in for the tests: each payload byte b becomes the sample MARKER + b.
// Payloads starting with 0xCC throw, 0xBB fail with the plug-in's own code 3, 0xEE give
// half of their samples. Variants are built from this one file.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "audiocodec/oem_audio_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef AD_NO_QUERYLIBINFO
PLUGIN_EXPORT int OEM_AD_QueryLibInfo(void*) { return 0; }
#endif

PLUGIN_EXPORT int OEM_AD_Create(void** instance, const char* folder) {
#ifdef AD_CREATE_FAILS
  (void)instance;
  (void)folder;
  return -1;
#else
  *instance = new std::string(folder);
  return 0;
#endif
}

PLUGIN_EXPORT void OEM_AD_Delete(void* instance) { delete static_cast<std::string*>(instance); }

PLUGIN_EXPORT int OEM_AD_DecFrm(void*, AudioPluginFrame* frame) {
  const auto* sub = static_cast<const std::uint8_t*>(frame->data);
  int samples = frame->size - 4;  // after the AudioSubFrameHead
  if (samples > 0 && sub[4] == 0xCC) throw std::runtime_error("test plug-in failure");
  if (samples > 0 && sub[4] == 0xBB) return 3;
  if (samples > 0 && sub[4] == 0xEE) samples /= 2;
  auto* out = static_cast<std::int16_t*>(frame->out);
  for (int i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(AD_MARKER + sub[4 + i]);
  std::strncpy(frame->name, AD_NAME, sizeof frame->name - 1);
  frame->outSize = samples * 2;
  return 0;
}
