// Stand-in of the uploader: keeps its settings and reports success, so that registration
// and configuration behave as they will once the upload protocol runs behind them.
#include <atomic>

#include "uploader.h"
#include "yst/ystlog.h"

namespace zrp::upload {
namespace {

// Process-wide like the uploader they stand for; written under an instance lock, but
// several producers may each hold their own, hence atomics. Every registered producer holds
// the uploader: it stays initialised until the last one lets it go.
std::atomic<int> g_users{0};
std::atomic<int> g_initTransBitrate{512};
std::atomic<int> g_videoTransDelay{32000};
std::atomic<int> g_mode{3};

int set_stream_value(const char* name, const char* value) {
  if (!value) {
    xprintf("%s value is null.\r\n", name);
    return 1004;
  }
  if (g_users.load() <= 0) {
    xprintf("%s not init.\r\n", name);
    return 1006;
  }
  return 0;
}

}  // namespace

int Uploader_Init(int, int) {
  ++g_users;
  return 0;
}

void Uploader_Fini() {
  if (--g_users < 0) g_users.store(0);
}

int Uploader_Timer() { return 0; }

int Uploader_SetPUID(const char* puid) {
  if (!puid) return 1004;
  return g_users.load() > 0 ? 0 : 1006;
}

int Uploader_SetUploadMode(int mode) {
  if (g_users.load() <= 0) {
    xprintf("Uploader_SetUploadMode not init.\r\n");
    return 1006;
  }
  g_mode.store(mode);
  return 0;
}

int Uploader_SetABRPriority(int, const char* value) { return set_stream_value("Uploader_SetABRPriority", value); }
int Uploader_SetTargetBitrate(int, const char* value) { return set_stream_value("Uploader_SetTargetBitrate", value); }
int Uploader_SetTargetFrameRate(int, const char* value) {
  return set_stream_value("Uploader_SetTargetFrameRate", value);
}
int Uploader_SetEnableAudio(int, const char* value) { return set_stream_value("Uploader_SetEnableAudio", value); }

void Uploader_DeleteAllStreams() { xprintf("Uploader_DeleteAllStreams.\r\n"); }

// No stream is ever granted: starts fail and frames find no stream.
int Uploader_StartStream(const char* type, int idx, const char*, const char*, const char*) {
  xprintf("Uploader_StartStream not init: type=%s, idx=%d.\r\n", type ? type : "", idx);
  return 1006;
}
void Uploader_DeleteStream(int idx) {
  xprintf("Uploader_DeleteStream: restype=IV, residx=%d stream=0.\r\n", idx);
}
int Uploader_SetResolution(int, int) { return g_users.load() > 0 ? 0 : 1006; }
int Uploader_WriteFrame(const char*, int, const unsigned char*, int, int, unsigned short, int) { return -1; }

void Uploader_SetInitTransBitrate(int kbps) { g_initTransBitrate.store(kbps); }
void Uploader_SetAudioPriTime(int ms) { g_videoTransDelay.store(ms); }

}  // namespace zrp::upload
