#pragma once
// VoiceDetect: keeps silence off the producer's outgoing talk audio. Each G.711 A-law media
// audio frame is judged by the spread of its waveform's peaks and troughs; sending goes on
// for 20 frames after the last voiced one, and the frame handed back for sending is always
// the one pumped before, so the frame that starts speech goes out with the frame before it.
//
// One detector per producer instance, used under the instance lock.
#include <array>
#include <cstdint>

namespace zrp::voice {

inline constexpr int kStoreSize = 2048;
inline constexpr int kDefaultThreshold = 400;
inline constexpr int kHangover = 20;
// Samples start after MediaFrameHead, AudioFrameHead, AudioSubFrameHead and the voice head.
inline constexpr int kSamplesOffset = 36;

struct VoiceDetect {
  // Two stores used in turn: the one holding the previous frame is handed back while the
  // current frame goes into the other, so the bytes handed back stay the previous frame's
  // until the next pump.
  std::array<std::array<uint8_t, kStoreSize>, 2> store{};
  int current = 0;     // store that holds the previous frame
  int prevLength = 0;  // 0: none yet
  int hangover = 0;
  int threshold = kDefaultThreshold;
};

// A zero-filled detector with the default threshold, or null.
VoiceDetect* VoiceDetect_Init();
void VoiceDetect_Fini(VoiceDetect* vd);
void VoiceDetect_SetThreshold(VoiceDetect* vd, int threshold);
// Whether the frame's samples (from offset 36) are voiced at the detector's threshold.
bool VoiceDetect_IsVoice(const VoiceDetect* vd, const uint8_t* frame, int length);
// 0 send *prev (the previous frame, valid until the next pump), 1 do not send, -1 no
// detector, -2 a frame of 2048 bytes or more (not stored).
int VoiceDetect_PumpFrame(VoiceDetect* vd, const uint8_t* frame, int length, const uint8_t** prev, int* prevLength);

}  // namespace zrp::voice
