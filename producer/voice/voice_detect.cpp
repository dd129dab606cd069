// The voice detector: loudness variation of A-law samples, hangover, previous frame.
#include "voice_detect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utilities/Conversions.h"
#include "yst/ystlog.h"

namespace zrp::voice {
namespace {

// Caps the peaks and troughs recorded per frame; the scan stops once 512 are found, so later
// samples of a long frame are not judged.
constexpr int kMaxExtrema = 512;

}  // namespace

// The nothrow new turns an allocation failure into a printed message and null rather than an
// exception.
VoiceDetect* VoiceDetect_Init() {
  auto* vd = new (std::nothrow) VoiceDetect;
  if (!vd) std::printf("VoiceDetect_Init malloc failed.\r\n");
  return vd;
}

void VoiceDetect_Fini(VoiceDetect* vd) {
  if (!vd) {
    xprintf("VoiceDetect_Fini pVoiceDetect is null.\r\n");
    return;
  }
  delete vd;
}

void VoiceDetect_SetThreshold(VoiceDetect* vd, int threshold) {
  if (!vd) {
    xprintf("VoiceDetect_SetThreshold pVoiceDetect is null.\r\n");
    return;
  }
  vd->threshold = threshold;
}

// Collects each local peak and trough of the decoded samples, then takes their mean absolute
// deviation from their mean: extrema 100, -100, 100, -100 give mean 0 and deviation 100, below the
// default 400. With no extrema (flat input, or nothing past offset 36) the deviation is 0.
bool VoiceDetect_IsVoice(const VoiceDetect* vd, const uint8_t* frame, int length) {
  int prev = 0;
  bool rising = true;
  int count = 0;
  long long sum = 0;
  int extrema[kMaxExtrema];
  for (int i = kSamplesOffset; i < length && count < kMaxExtrema; ++i) {
    const int s = ALaw_Decode(frame[i]);
    // prev starts at 0 and rising, so a first sample below 0 records 0 as a peak; equal neighbours
    // change nothing.
    if (rising && s < prev) {  // prev was a peak
      extrema[count++] = prev;
      sum += prev;
      rising = false;
    } else if (!rising && s > prev) {  // prev was a trough
      extrema[count++] = prev;
      sum += prev;
      rising = true;
    }
    prev = s;
  }
  long long deviation = 0;
  if (count > 0) {
    const long long mean = sum / count;  // truncates toward zero
    long long spread = 0;
    for (int k = 0; k < count; ++k) spread += std::llabs(extrema[k] - mean);
    deviation = spread / count;
  }
  return deviation >= vd->threshold;
}

int VoiceDetect_PumpFrame(VoiceDetect* vd, const uint8_t* frame, int length, const uint8_t** prev, int* prevLength) {
  if (!vd) {
    xprintf("VoiceDetect_PumpFrame pVoiceDetect is null.\r\n");
    return -1;
  }
  if (!frame || length < 0) return -2;
  if (length >= kStoreSize) {
    xprintf("VoiceDetect_PumpFrame overflow %d > %d.\r\n", length, kStoreSize);
    return -2;
  }
  bool send;
  // A voiced frame restarts the hangover at 20, so up to 20 following silent frames are still
  // sent.
  if (VoiceDetect_IsVoice(vd, frame, length)) {
    vd->hangover = kHangover;
    send = true;
  } else if (vd->hangover > 0) {
    --vd->hangover;
    send = true;
  } else {
    send = false;
  }
  const int held = vd->current;
  if (vd->prevLength > 0) {
    if (prev) *prev = vd->store[held].data();
    if (prevLength) *prevLength = vd->prevLength;
  } else {
    // The first pump, or one after a zero-length frame, still updates the hangover but returns 1.
    send = false;  // nothing before the first frame
  }
  // The current frame goes into the other store; the previous one stays readable.
  const int next = 1 - held;
  if (length > 0) std::memcpy(vd->store[next].data(), frame, static_cast<size_t>(length));
  vd->current = next;
  vd->prevLength = length;
  return send ? 0 : 1;
}

}  // namespace zrp::voice
