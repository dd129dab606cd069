// Upload bitrate control: keeps the video encoders' bitrates and frame rates in line with
// the acknowledged transmit bitrate and the bytes waiting in the frame queue.
#include <algorithm>

#include "uploader.h"
#include "yst/ystlog.h"

namespace zrp::upload {
namespace {

// Log levels for xlprintf, echoed in each message: kBrc for factor and frame-rate picks, kAdj for
// the per-stream split.
const char* const kBrc = "venc_brc";
const char* const kAdj = "venc_adj";

// clang-format off
// Frame-rate ceiling: the first limit at least the target gives the base frame rate.
constexpr int kTargetLimit[] = {3, 6, 10, 15, 18, 24, 25};
constexpr int kBaseFrameRate[] = {2, 5, 8, 13, 16, 20, 25};

// Bitrate bands (kbit/s before scaling by the resolution ratio).
constexpr int kBands[] = {21, 51, 91, 151, 231, 341};

// Frame rate by priority row e = (100 - priority) / 5 and band.
constexpr int kFrameRateByRow[20][6] = {
    {2, 2, 2, 2, 2, 2},       // 0
    {2, 2, 2, 2, 2, 2},       // 1
    {2, 2, 2, 2, 2, 2},       // 2
    {2, 2, 2, 2, 2, 5},       // 3
    {2, 2, 2, 2, 5, 8},       // 4
    {2, 2, 2, 2, 8, 8},       // 5
    {2, 2, 2, 5, 8, 8},       // 6
    {2, 2, 2, 5, 8, 13},      // 7
    {2, 2, 5, 5, 8, 13},      // 8
    {2, 2, 5, 8, 13, 13},     // 9
    {2, 2, 5, 8, 13, 16},     // 10
    {2, 5, 8, 8, 13, 16},     // 11
    {2, 5, 8, 13, 13, 16},    // 12
    {2, 5, 8, 13, 16, 16},    // 13
    {2, 5, 8, 13, 16, 20},    // 14
    {2, 5, 8, 13, 16, 20},    // 15
    {2, 5, 8, 13, 16, 25},    // 16
    {2, 5, 13, 13, 16, 25},   // 17
    {2, 5, 13, 13, 20, 25},   // 18
    {2, 8, 13, 16, 20, 25},   // 19
};

struct RatioRow {
  int pixels;
  double ratio;
};
constexpr RatioRow kRatios[] = {{25344, 0.5},   {76800, 0.8},   {101376, 1.0},  {207360, 1.5},
                                {230400, 1.7},  {307200, 2.0},  {414720, 2.5},  {552960, 2.8},
                                {921600, 4.0},  {1019520, 4.3}, {1228800, 5.0}, {2073600, 7.0}};
// clang-format on

}  // namespace

// The first limit at or above the target picks the base: a target of 12 stops at 15 and gives 13.
// Above 25 no limit matches and 25 is returned.
int Stream_BaseFrameRate(int targetFrameRate) {
  for (size_t i = 0; i < std::size(kTargetLimit); ++i)
    if (kTargetLimit[i] >= targetFrameRate) return kBaseFrameRate[i];
  return 25;
}

// The first row at or above the pixel count wins, so 100000 pixels gives 1.0. Above the last row
// the count is logged and 8.0 is used.
double Stream_GetRatioByResolution(int pixels) {
  for (const RatioRow& r : kRatios)
    if (pixels <= r.pixels) return r.ratio;
  xprintf("Stream GetRatioByResolution unknown resolution: %d.\r\n", pixels);
  return 8.0;
}

void Stream_SetBitrate(Stream& s, int kbps) {
  s.curBitrate = kbps;
  int fr = Stream_BaseFrameRate(s.targetFrameRate);
  // Priority is clamped to 0..100, so e runs 0..20. Only priority 0 reaches 20; it has no table
  // row and keeps the base rate.
  const int e = (100 - std::clamp(s.priority, 0, 100)) / 5;
  if (e < 20) {
    const double ratio = Stream_GetRatioByResolution(s.resolution);
    for (size_t i = 0; i < std::size(kBands); ++i) {
      // Scaled bands are truncated, and the first at or above the bitrate picks the column.
      // Example: priority 50 (row 10), ratio 1.0 and 80 kbit/s stop at 91, column 2, capping the
      // rate at 5. Above every band the base rate stays.
      if (static_cast<int>(kBands[i] * ratio) >= kbps) {
        fr = std::min(fr, kFrameRateByRow[e][i]);
        break;
      }
    }
  }
  s.curFrameRate = fr;
  xlprintf(kBrc, "[%s]                FrameRate: %d br:%d Ch:%d\r\n", kBrc, fr, kbps, s.idx);
}

int Uploader_BitrateControl(Uploader* u, int delay) {
  // This is the mean of the samples Uploader_BrcTimer took since the last call, or the current
  // delay when none were taken. The sums are then cleared, so each call sees a fresh window.
  const int avg = u->sampleCount > 0 ? static_cast<int>(u->sampleSum / u->sampleCount) : 0;
  xlprintf(kBrc, "[%s] %8dBs %4dkbps %5dms(%5dms) | %d.\r\n", kBrc, static_cast<int>(u->frameBytes), u->transBitrate,
           delay, avg, kVencBrcDelay);
  const int c = u->sampleCount > 0 ? avg : delay;
  u->sampleSum = 0;
  u->sampleCount = 0;
  double factor;
  // From 500 ms the bitrate is cut. Bounds are inclusive, so 800 gives 0.9 and anything above 3000
  // gives 0.3. A cut also restarts the ramp at 1.
  if (c >= 500) {
    static const struct {
      int upTo;
      double factor;
      const char* line;
    } kDown[] = {{799, 1.0, "[%s] == 1.0.\r\n"},  {1000, 0.9, "[%s] dn 0.9.\r\n"}, {1300, 0.8, "[%s] dn 0.8.\r\n"},
                 {1600, 0.7, "[%s] dn 0.7.\r\n"}, {2000, 0.6, "[%s] dn 0.6.\r\n"}, {2500, 0.5, "[%s] dn 0.5.\r\n"},
                 {3000, 0.4, "[%s] dn 0.4.\r\n"}};
    factor = 0.3;
    const char* line = "[%s] dn 0.3.\r\n";
    for (const auto& d : kDown) {
      if (c <= d.upTo) {
        factor = d.factor;
        line = d.line;
        break;
      }
    }
    xlprintf(kBrc, line, kBrc);
    u->upTimes = 1;
  } else {
    // Below 500 ms upTimes doubles each call within the clamp of its delay class. Under 40 ms,
    // after a cut, the factors run 1.4, 1.8, 2.6, 4.2 and then stay at 4.2.
    int up = u->upTimes;
    if (c < 40)
      up = std::clamp(up, 4, 32);
    else if (c < 200)
      up = std::clamp(up, 2, 8);
    else
      up = std::min(up, 8);
    u->upTimes = up;
    // A rise of more than 100 ms over the last call's delay holds the bitrate and restarts the
    // ramp; the doubling below then leaves upTimes at 2.
    if (c > u->lastDelay + 100) {
      factor = 1.0;
      u->upTimes = 1;
    } else {
      factor = 1.0 + 0.1 * up;
    }
    xlprintf(kBrc, "[%s] up %1.1f.\r\n", kBrc, factor);
    u->upTimes *= 2;
  }
  u->lastDelay = c;
  return static_cast<int>(u->transBitrate * factor);
}

void Uploader_BrcTimer(Uploader* u) {
  // Both are one-shot timers restarted on expiry. However often this runs, it takes at most one
  // sample per 100 ms and reapplies the bitrate at most once per 2 s.
  if (!MiniTimer_IsRunning(&u->waiterSample)) {
    u->sampleSum += u->queueDelay();
    ++u->sampleCount;
    MiniTimer_Start(&u->waiterSample, 100);
  }
  if (!MiniTimer_IsRunning(&u->waiterAdjust)) {
    MiniTimer_Start(&u->waiterAdjust, 2000);
    Uploader_ApplyTransBitrate(u, nullptr);
  }
}

void Uploader_ApplyTransBitrate(Uploader* u, Stream* s) {
  const UploaderOwner& o = u->owner;
  // With adjustment off, only the stream being started gets its own targets; a null stream does
  // nothing.
  if (!u->enableAdjust) {
    if (!s) return;
    if (o.startVideo) o.startVideo(s->idx, s->targetBitrate, s->targetFrameRate);
    if (o.startAudioOnce) o.startAudioOnce(s->idx);
    return;
  }
  int budget = Uploader_BitrateControl(u, u->queueDelay());
  if (budget <= 0) budget = 16;
  std::vector<Stream*> active;
  // Starting the total at 1 keeps the divisor non-zero when every active target is 0.
  int64_t tt = 1;
  for (size_t pos = 0; pos < u->iv.size(); ++pos) {
    Stream& v = u->iv[pos];
    if (v.enable && u->kruc && u->kruc->IsStreamExist(1, static_cast<int>(pos), 0)) {
      active.push_back(&v);
      // A negative target (nothing holds the setter to a range) must not bring the divisor to 0.
      tt += std::max(v.targetBitrate, 0);
    }
  }
  for (Stream* v : active) {
    // Each stream gets a share of the budget by its target, capped at the target and floored at
    // 16. Targets 300 and 100 (total 401) with a budget of 200 get 149 and 49; with 1000 they keep
    // 300 and 100.
    const int64_t share = static_cast<int64_t>(v->targetBitrate) * budget / tt;
    const int set = static_cast<int>(std::max<int64_t>(std::min<int64_t>(v->targetBitrate, share), 16));
    Stream_SetBitrate(*v, set);
    xlprintf(kAdj, "[%s] Ch:%d TTBr:%d SetBr:%d.\r\n", kAdj, v->idx, static_cast<int>(tt), set);
  }
  // All settings are computed before any is pushed, so the stream being started gets fresh values.
  // A stream that is not active is not started here.
  for (Stream* v : active) {
    if (v == s) {
      if (o.startVideo) o.startVideo(v->idx, v->curBitrate, v->curFrameRate);
      if (o.startAudioOnce) o.startAudioOnce(v->idx);
    } else if (o.setBitrateFrameRate) {
      o.setBitrateFrameRate(v->idx, v->curBitrate, v->curFrameRate);
    }
  }
}

}  // namespace zrp::upload
