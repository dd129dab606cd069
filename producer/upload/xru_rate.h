#pragma once
// The reliable-UDP sender's once-a-second rate step for one channel: from what the channel
// carried in the last second (round trip, acknowledgements, skipped sequence numbers and
// acknowledged bytes) it estimates the drop percentage and the channel's capacity, grows
// the send rate while the delay stays under its target and the drops under the threshold,
// cuts it when the delay climbs, and gives the pacing rate. A pure function of its inputs
// and the channel's kept state, so that it can be tested alone.
#include "settings.h"

namespace zrp::upload {

inline constexpr int kMinKbps = 64;  // no rate, estimate or report goes below it

// A 5-value moving average: the first value fills every place.
struct MovingAvg {
  int count = 5;
  int pos = 0;
  int values[16] = {};
  bool first = true;
  int add(int v);
  int value() const;
  void reset() { *this = MovingAvg{}; }
};

// A channel's start-up: paced at the initial bitrate until it has been acknowledged more
// than kStartAcks times in one second, then at its computed rate.
enum class StartUp : int { Initial = 1, Computed = 2 };

// What a channel's last second gave the rate step.
struct RateSecond {
  int delay = -1;     // ms, average round trip; -1 without a sample
  int acks = 0;       // acknowledged sn advances
  int skipped = 0;    // sns skipped by those advances (lost on the way)
  int ackedKbps = 0;  // acknowledged kbit/s
  bool idle = false;  // nothing tried for sending in kIdleRestartMs
};

// What the step keeps of a channel from one second to the next.
struct RateState {
  int minDelay = 2147483647;  // smallest delay seen, ms
  int targetDelay = 8000;     // ms
  double multi = 1.0;         // growth multiplier
  int lastAckedKbps = 0;      // the previous second's acknowledged kbit/s
  MovingAvg dropAvg;
  int dropRate = 0;  // moving average of the drop percentage
  StartUp startUp = StartUp::Initial;
  // Until its delay first passes the target (and again after an idle spell) the channel's
  // capacity is unknown: it is paced with headroom over its rate, so that a key frame of a
  // few times the mean leaves at once instead of queueing behind a pace just above the
  // source's rate while the growth multiplier is still small.
  bool probing = true;
};

// The step's decision, with the figures the statistics line prints.
struct RateDecision {
  int dropPercent = 0;  // of this second
  int threshold = 0;    // drop percentage up to which the rate may grow
  int estimate = 0;     // kbit/s the channel carries, its losses added back
  int cutPercent = 0;   // when the delay is far over its target: the share kept
  int growPercent = 0;  // when under it: the growth over the estimate
  int pace = 0;         // kbit/s for the channel's pacing
};

RateDecision rateStep(const XRUTuning& tuning, const RateSecond& in, RateState& st);

// A channel's pacing from its opening until its first rate step: probing already, so that
// the first key frame does not queue behind a pace at the source's own rate.
int openingPace(const XRUTuning& tuning);

}  // namespace zrp::upload
