// A shared library that carries the audio codec library the way Sorvel, Tulvar, Belmar
// and Dremon do. Built twice (AcProbeA, AcProbeB) to show that each copy keeps its own
// start-up state and that only its prefix and AudioCodec_* are exported.
#include "audiocodec/audio_frame_decoder.h"
#include "codec_library.h"

#define PROBE_JOIN2(a, b) a##_##b
#define PROBE_JOIN(a, b) PROBE_JOIN2(a, b)
#define PROBE(name) PROBE_JOIN(PROBE_PREFIX, name)
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void PROBE(Startup)(const char* plugin_dir) { AudioFrameDecoder_Startup(plugin_dir); }
PROBE_EXPORT void PROBE(Cleanup)() { AudioFrameDecoder_Cleanup(); }
PROBE_EXPORT int PROBE(PluginMode)() { return audiocodec::codec_library().decoder.plugin_mode() ? 1 : 0; }
PROBE_EXPORT int PROBE(Count)() { return audiocodec::codec_library().decoder.count(); }
