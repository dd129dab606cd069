// The once-a-second rate step of a reliable-UDP channel.
#include "xru_rate.h"

#include <algorithm>

namespace zrp::upload {
namespace {

// Growth multiplier steps by round trip: a short one doubles the growth each second, a
// long one grows more carefully, since each of its steps shows its effect later.
struct MultiStep {
  int belowMs;
  double factor;
};
constexpr MultiStep kMultiSteps[] = {{1300, 2.0}, {2000, 1.73}, {3500, 1.41}};
constexpr double kMultiSlow = 1.2;
constexpr double kMaxMulti = 64.0;
constexpr int kMaxGrowPercent = 400;  // growth in a second at most 4 times the estimate
constexpr int kMinGrowKbps = 3;
// Losses counted as the drop setting when the sample is too small to give a percentage.
constexpr int kSmallSample = 3, kSmallSampleGaps = 1;
constexpr int kMidSample = 10, kMidSampleGaps = 3;
// Above this drop percentage the estimate is what was acknowledged, losses not added back.
constexpr int kEstimateMaxDrop = 50;
// Delay over 1.5 times the target cuts the rate: by 10% from twice the target, else 5%.
constexpr double kCutAbove = 1.5;
constexpr int kCutDeep = 10, kCutShallow = 5;
constexpr int kStartAcks = 4;
// Pacing over the rate while probing: what a slow start allows in its first round trips.
constexpr int kProbeGain = 2;

}  // namespace

int MovingAvg::add(int v) {
  if (first) {
    for (int i = 0; i < count; ++i) values[i] = v;
    first = false;
    pos = 1 % count;
  } else {
    values[pos] = v;
    pos = (pos + 1) % count;
  }
  return value();
}

int MovingAvg::value() const {
  long long sum = 0;
  for (int i = 0; i < count; ++i) sum += values[i];
  return static_cast<int>(sum / count);
}

RateDecision rateStep(const XRUTuning& t, const RateSecond& in, RateState& st) {
  RateDecision d;
  const int delay = in.delay;
  if (delay != -1) st.minDelay = std::min(st.minDelay, delay);
  if (t.targetDelay == 1) {
    if (st.minDelay != 2147483647) st.targetDelay = 3 * st.minDelay / 2 + t.minDelay;
  } else {
    st.targetDelay = t.targetDelay;
  }
  const int target = std::max(st.targetDelay, 1);

  const int seen = in.acks + in.skipped;
  int drop = seen > 0 ? 100 - static_cast<int>(static_cast<long long>(in.acks) * 100 / seen) : 100;
  if (in.skipped > 0 && ((seen <= kSmallSample && in.skipped <= kSmallSampleGaps) ||
                         (seen <= kMidSample && in.skipped <= kMidSampleGaps)))
    drop = t.dropRate;
  d.dropPercent = drop;
  st.dropRate = st.dropAvg.add(drop);

  d.threshold = t.flowctrlMode ? t.dropRate : 100;
  if (drop <= d.threshold || delay < t.minDelay) {
    double factor = kMultiSlow;
    for (const MultiStep& s : kMultiSteps) {
      if (delay < s.belowMs) {
        factor = s.factor;
        break;
      }
    }
    st.multi = std::min(st.multi * factor, kMaxMulti);
  } else {
    st.multi = 1.0;
  }

  const int acked = in.ackedKbps;
  const double withLosses = drop < kEstimateMaxDrop ? acked / (1.0 - drop / 100.0) : static_cast<double>(acked);
  d.estimate = std::max(static_cast<int>(withLosses), kMinKbps);
  int computed = 0;
  if (delay == -1) {
    st.multi = 1.0;
    computed = d.estimate / 2;
  } else if (delay > kCutAbove * target) {
    st.multi = 1.0;
    const int cut = delay / target >= 2 ? kCutDeep : kCutShallow;
    // Falling acknowledgements cut by as much as they fell, at least by `cut`.
    d.cutPercent = st.lastAckedKbps > acked
                       ? std::max(cut, static_cast<int>(static_cast<long long>(acked) * 100 / st.lastAckedKbps) - cut)
                       : 100 - cut;
    computed = static_cast<int>(static_cast<long long>(d.estimate) * d.cutPercent / 100);
  } else if (delay > target) {
    st.multi = 1.0;
    computed = d.estimate;
  } else {
    d.growPercent = std::min(static_cast<int>((t.growth() - 100) * st.multi), kMaxGrowPercent);
    computed =
        d.estimate + std::max(kMinGrowKbps, static_cast<int>(static_cast<long long>(d.estimate) * d.growPercent / 100));
  }
  computed = std::max(computed, kMinKbps);
  st.lastAckedKbps = acked;

  if (in.idle) st.startUp = StartUp::Initial;
  int rate = t.initSend();
  if (st.startUp == StartUp::Initial) {
    if (in.acks > kStartAcks) st.startUp = StartUp::Computed;
  } else if (in.acks > kStartAcks) {
    rate = computed;
  }
  if (in.idle) st.probing = true;
  if (delay > target) st.probing = false;
  const long long paced = static_cast<long long>(rate) * (st.probing ? kProbeGain : 1);
  d.pace = t.flowctrlMode ? static_cast<int>(std::min<long long>(paced, t.maxSend())) : t.maxSend();
  return d;
}

int openingPace(const XRUTuning& t) {
  if (!t.flowctrlMode) return t.initSend();
  return static_cast<int>(std::min<long long>(static_cast<long long>(t.initSend()) * kProbeGain, t.maxSend()));
}

}  // namespace zrp::upload
