// The exported calls of libSorvel over the instance core, on the ALSA back end.
#include "audiocapturer/audio_capturer.h"
#include "audiocodec/audio_frame_decoder.h"
#include "audiocodec/audio_frame_encoder.h"
#include "instance.h"
#include "lifetime/start_count.h"
#include "sorvel/sorvel.h"
#include "sorvel/sorvel_ready.h"

namespace {

// Start-up and clean-up may come from different threads.
struct SorvelLibrary;
// The one start count of libSorvel, found by the local tag type, so that Sorvel_Startup and
// Sorvel_Cleanup on different threads act on the same count.
lifetime::StartCount& start_count() { return lifetime::count_of<SorvelLibrary>(); }

}  // namespace

extern "C" {

const char* Sorvel_GetVersion(void) { return "v2.0.19.608"; }

int Sorvel_Startup(const char* pluginDir) {
  return start_count().start([pluginDir] {
    // The encoder and decoder both take pluginDir; the decoder side serves the far-end frames of
    // Sorvel_WriteFarFrame.
    AudioFrameEncoder_Startup(pluginDir);
    AudioFrameDecoder_Startup(pluginDir);
    AudioCapturer_Startup();  // its result is not looked at
    return 0;
  });
}

void Sorvel_Cleanup(void) {
  start_count().stop([] {
    AudioFrameEncoder_Cleanup();
    AudioFrameDecoder_Cleanup();
    AudioCapturer_Cleanup();
  });
}

int Sorvel_Open(uint16_t pluginCodecId, const char* codecName, uint32_t firstTimestamp, _TSorvel** out) {
  // A null out gives -2, the memory code, before any instance is made.
  if (!out) return -2;
  return _TSorvel::open(sorvel::Deps{}, pluginCodecId, codecName, firstTimestamp, out);
}

void Sorvel_Close(_TSorvel* h) {
  // close joins the capture thread and then frees the instance, so h is invalid once this returns.
  if (h) h->close();
}

// These calls use the handle directly: it must not be null here, unlike in Sorvel_Close and
// Sorvel_GetReadyFd.
int Sorvel_SetEnableAGC(_TSorvel* h, int enable) { return h->set_enable_agc(enable); }
int Sorvel_SetEnableAEC(_TSorvel* h, int enable) { return h->set_enable_aec(enable); }
int Sorvel_SetDelayOfAEC(_TSorvel* h, int ms) { return h->set_delay_of_aec(ms); }
int Sorvel_SetEnableNS(_TSorvel* h, int enable) { return h->set_enable_ns(enable); }
int Sorvel_SetEnableVAD(_TSorvel* h, int enable) { return h->set_enable_vad(enable); }

int Sorvel_SetReadReverseStreamCallback(_TSorvel* h, ReadReverseStreamCallback cb, void* user) {
  return h->set_callback(cb, user);
}

int Sorvel_WriteFarFrame(_TSorvel* h, const char* frame, int size) { return h->write_far_frame(frame, size); }

// With no silent flag, a silence frame returns 0, the same as an empty queue.
int Sorvel_ReadFrame(_TSorvel* h, void* buf, int size) { return h->read_frame(buf, size, nullptr); }

int Sorvel_ReadFrame2(_TSorvel* h, void* buf, int size, int* silent) { return h->read_frame(buf, size, silent); }

int Sorvel_GetFrameVolume(_TSorvel* h) { return h->volume(); }

int Sorvel_GetReadyFd(_TSorvel* h) { return h ? h->ready_fd() : -1; }

}  // extern "C"
