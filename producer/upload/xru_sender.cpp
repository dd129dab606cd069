// The reliable-UDP sender: packets, channels, acknowledgements, resends and the
// once-a-second rate controller.
#include "xru_sender.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "obl/obl.h"
#include "settings.h"
#include "yst/ystlog.h"

namespace zrp::upload {
namespace {

constexpr int kGrowBy = 100;  // packet buffers added when the free list is empty
// ms before an unacknowledged packet is sent again on a channel whose round trip is unknown.
constexpr uint32_t kTimeoutResend = 10000;
// With a known round trip, the oldest packet still unacknowledged half a round trip (at
// least this many ms) after its acknowledgement was due is sent again: nothing sent after
// it has been acknowledged either, so no gap will ever show its loss, as when the last
// pieces of a frame or their resends are lost and the next frame is still to come. One
// packet at a time, as a probe: its acknowledgement shows the other losses as gaps. Probes
// that stay unanswered double the wait up to 64 times, so that a receiver or path that has
// merely slowed down is not buried under copies.
constexpr int kOverdueSlack = 10;
constexpr int kMaxProbeBackoff = 6;
// From this share of lost packets (percent) each gap resend leaves twice: a lost resend
// otherwise costs another whole repair round, which sets the latency tail under heavy loss.
constexpr int kDoubleResendLoss = 3;
constexpr uint32_t kExResendAge = 300;
constexpr uint32_t kKeepAliveIdle = 300;
constexpr uint32_t kIdleRestartMs = 5000;  // without a send attempt a channel starts over
// The longest round trip an echo may show: three times the 10 s after which a packet counts
// as lost and a silent receiver ends the session. An echoed tick from the future or from
// longer ago than this is no tick of this path (a receiver that got it wrong, or a stale
// echo), and its sample would swamp the second's average.
constexpr int32_t kMaxEchoRoundTrip = 30000;

// Columns of the statistics.
enum ChannelColumn : int {
  kRoundTrip,
  kChSentBytes,
  kChAckedBytes,
  kSnAdvances,
  kSnSkipped,
  kChSentPackets,
  kChLostPackets
};
enum SessionColumn : int { kValidBytes, kSentBytes, kTimeoutBytes, kExtraBytes, kSessionColumns };
enum DropColumn : int { kAcked, kSent, kGapResends, kTimeoutResends, kExtraCopies };
constexpr int kBuildToAck = 0;  // the delay statistics' one column
const char* const kStat = "xru_stat";
const char* const kSf = "xru_sf";

uint32_t now() { return OBL_GetTickCount(); }
int16_t diff16(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }
int kbps(int bytesPerSecond) { return static_cast<int>(static_cast<long long>(bytesPerSecond) * 8 / 1024); }

}  // namespace

std::unique_ptr<XRUSender> XRUSender::Open(int channels, XRUOwner* owner, uint32_t session, const XRUTuning* tuning) {
  static const XRUTuning defaults;
  if (!tuning) tuning = &defaults;
  if (channels > kMaxChannels) {
    xprintf("XRUSender_Open channel num overflow: %d > %d.\r\n", channels, kMaxChannels);
    return nullptr;
  }
  std::unique_ptr<XRUSender> s(new (std::nothrow) XRUSender(std::max(channels, 1), owner, session, tuning));
  if (!s) {
    xprintf("XRUSender_Open malloc failed.\r\n");
    return nullptr;
  }
  xprintf("XRUSender_Open ok.\r\n");
  return s;
}

XRUSender::XRUSender(int channels, XRUOwner* owner, uint32_t session, const XRUTuning* tuning)
    : channels_(channels), owner_(owner), session_(session), tuning_(*tuning) {
  const uint32_t t = now();
  lastTrySendPacket_ = lastSendExPacket_ = lastCheckTimeOut_ = t;
  for (int c = 0; c < channels_; ++c) {
    Channel& ch = ch_[c];
    ch.lastSend = ch.lastRecv = t;
    MiniStat_Init(&ch.stat, 1);
    MiniRate_Init(&ch.rate, openingPace(tuning_));
  }
  MiniStat_Init(&sessStat_, 1);
  MiniStat_Init(&dropStat_, 20);
  MiniStat_Init(&delayStat_, 5);
  kv2_ = wire::kv2Template(session);
}

XRUSender::~XRUSender() = default;

XRUPacket* XRUSender::takePacket() {
  if (free_.empty()) {
    // Buffers are added in batches and recycled; none is freed while the session runs.
    try {
      for (int i = 0; i < kGrowBy; ++i) {
        std::unique_ptr<XRUPacket> p(new (std::nothrow) XRUPacket);
        if (!p) break;
        all_.push_back(std::move(p));
        free_.push_back(all_.back().get());
      }
      // Returning a buffer then never needs memory.
      free_.reserve(all_.size());
    } catch (const std::bad_alloc&) {
      // What was added so far is usable.
    }
    if (free_.empty()) return nullptr;
  }
  XRUPacket* p = free_.back();
  free_.pop_back();
  *p = XRUPacket{};
  return p;
}

void XRUSender::freePacket(XRUPacket* p) { free_.push_back(p); }

int XRUSender::SendFrame(int type, int index, int stream, int key, const uint8_t* data, int len) {
  lastSendFrame_ = now();
  if (len < 0 || (len > 0 && !data)) return 1;
  const int piece = tuning_.pieceLen();
  const int pieces = std::max(1, (len + piece - 1) / piece);
  const int limit = kFlowWindow - pieces;
  if (limit <= 0) {
    // Not even an empty window takes it: offered again, it would hold up its stream for good.
    xprintf("XRUSender_SendFrame frame too large: %d bytes in %d pieces of %d, at most %d pieces fit.\r\n", len,
            pieces, piece, kFlowWindow - 1);
    return kFrameTooLarge;
  }
  if (hasUnsent()) return 1;
  // Modular across the wrap of the 16-bit packet number.
  const int distance = static_cast<uint16_t>(packetNo_ - expectPacketNo_);
  if (distance >= limit) {
    xlprintf(kSf, "[%s]: XRUSender_SendFrame overflow: %5d - %5d = %5d >= %5d.\r\n", kSf, packetNo_, expectPacketNo_,
             distance, limit);
    ++overflowCnt_;
    return 1;
  }
  xlprintf(kSf, "[%s]: XRUSender_SendFrame distance: %5d - %5d = %5d < %5d.\r\n", kSf, packetNo_, expectPacketNo_,
           distance, limit);
  const uint32_t t = now();
  for (int i = 0; i < pieces; ++i) {
    const int off = i * piece;
    const int n = std::min(piece, len - off);
    uint8_t flags = key ? wire::kKey : 0;
    if (i == 0) flags |= wire::kFirst;
    if (i == pieces - 1) flags |= wire::kLast;
    XRUPacket* p = takePacket();
    if (!p) {
      xprintf("assert(0): xru AddPacketToList send packet MallocPacket failed.\r\n");
      continue;
    }
    wire::putKD2Head(p->data, session_, packetNo_, flags, type, stream, index);
    if (n > 0) std::memcpy(p->data + wire::kKD2Head, data + off, static_cast<size_t>(n));
    p->len = n + wire::kKD2Head;
    p->pn = packetNo_;
    p->seq = packetSeq_++;
    p->createTick = t;
    ++packetNo_;
    unsent_.push_back(p);
  }
  Timer();
  return 0;
}

int XRUSender::chooseChannel(const bool busy[]) {
  startChannel_ = (startChannel_ + 1) % channels_;
  int chosen = -1;
  int runningMin = INT_MAX;
  for (int k = 0; k < channels_; ++k) {
    const int c = (startChannel_ + k) % channels_;
    if (busy[c] || ch_[c].transDelay == -1) continue;
    runningMin = std::min(runningMin, ch_[c].transDelay);
    // The last channel within 500 ms of the fastest seen so far wins.
    if (ch_[c].transDelay < runningMin + 500) chosen = c;
  }
  return chosen;
}

int XRUSender::sendOnChannel(int c, XRUPacket* p) {
  Channel& ch = ch_[c];
  const uint32_t t = now();
  ch.lastSend = t;
  if (MiniRate_Check(&ch.rate, 0) != 0) return 1;
  wire::stampKD2(p->data, static_cast<uint8_t>(c), ch.sendNo);
  if (const int r = owner_->xruSendData(c, p->data, p->len)) return r;
  MiniRate_Check(&ch.rate, p->len);
  p->sendTick = t;
  p->sn = ch.sendNo++;
  MiniStat_Add(&dropStat_, kSent, 1);
  MiniStat_Add(&sessStat_, kSentBytes, p->len);
  MiniStat_Add(&ch.stat, kChSentBytes, p->len);
  MiniStat_Add(&ch.stat, kChSentPackets, 1);
  return 0;
}

void XRUSender::sendPackets() {
  bool busy[kMaxChannels] = {};
  while (hasUnsent()) {
    lastTrySendPacket_ = now();
    std::deque<XRUPacket*>& queue = resend_.empty() ? unsent_ : resend_;
    XRUPacket* p = queue.front();
    if (delivered(p)) {
      // A resend the receiver no longer needs: the original or a copy got there meanwhile.
      queue.pop_front();
      freePacket(p);
      continue;
    }
    const int c = chooseChannel(busy);
    if (c < 0) break;
    if (sendOnChannel(c, p) != 0) {
      busy[c] = true;
      continue;
    }
    queue.pop_front();
    ch_[c].sent.push_back(p);
  }
}

void XRUSender::sendKeepAlive(int c) {
  Channel& ch = ch_[c];
  const uint32_t t = now();
  wire::stampKV2(kv2_.data(), static_cast<uint8_t>(c), ch.sendNo, t);
  if (owner_->xruSendData(c, kv2_.data(), wire::kKV2Len) != 0) return;
  ++ch.sendNo;
  ch.lastSend = t;
  MiniStat_Add(&dropStat_, kSent, 1);
}

void XRUSender::InputAckData(const uint8_t* d, int len) {
  if (!d || len < 3) return;
  const wire::Tag tag = wire::tagOf(d, static_cast<size_t>(len));
  if (tag != wire::Tag::KA2 && tag != wire::Tag::KV2) {
    xprintf("XRUSender_InputAckData unkown id: %02X %02X %02X %c%c%c.\r\n", d[0], d[1], d[2], d[0], d[1], d[2]);
    return;
  }
  const bool ka2 = tag == wire::Tag::KA2;
  if (len < wire::kKA2Len) {
    xprintf(ka2 ? "XRUSender_InputAckData KA2 too small: %d.\r\n" : "XRUSender_InputAckData KV2 too small: %d.\r\n",
            len);
    return;
  }
  const wire::Ack a = ka2 ? wire::readKA2(d) : wire::readKV2(d);
  if (a.session != session_) {
    xprintf(ka2 ? "XRUSender_InputAckData KA2 invalid SessionID: %d != %d.\r\n"
                : "XRUSender_InputAckData KV2 invalid SessionID: %d != %d.\r\n",
            static_cast<int>(a.session), static_cast<int>(session_));
    return;
  }
  if (a.channel >= channels_) return;
  Channel& ch = ch_[a.channel];
  // An sn this channel never sent acknowledges nothing.
  if (diff16(a.sn, ch.sendNo) >= 0) {
    xprintf("XRUSender_InputAckData %s sn never sent: %d >= %d.\r\n", ka2 ? "KA2" : "KV2", a.sn, ch.sendNo);
    return;
  }
  int32_t roundTrip = 0;
  if (!ka2) {
    roundTrip = static_cast<int32_t>(now() - a.tick);
    if (roundTrip < 0 || roundTrip > kMaxEchoRoundTrip) {
      xprintf("XRUSender_InputAckData KV2 implausible tick: %u, now %u.\r\n", a.tick, now());
      return;
    }
  }
  // en first: what it covers is neither requeued nor copied by the gaps below.
  acceptEn(a.en);
  if (ka2) {
    const int d16 = std::min<int>(diff16(a.sn, static_cast<uint16_t>(ch.lastRemovedSendNo + 1)), 32);
    for (int n = d16 - 1; n >= 0; --n)
      if (a.map & (1u << n)) onAck(a.channel, static_cast<uint16_t>(a.sn - n - 1), false);
  } else {
    MiniStat_Add(&dropStat_, kAcked, 1);
    MiniStat_Add(&ch.stat, kRoundTrip, roundTrip);
  }
  onAck(a.channel, a.sn, true);
}

void XRUSender::acceptEn(uint16_t en) {
  // en only moves forward and never past what was built: an older or a wild value would
  // open or shut the window wrongly across the wrap.
  const uint16_t advance = static_cast<uint16_t>(en - expectPacketNo_);
  if (advance <= static_cast<uint16_t>(packetNo_ - expectPacketNo_)) {
    expectPacketNo_ = en;
    expectSeq_ += advance;
  }
}

void XRUSender::onAck(int c, uint16_t sn, bool mark) {
  Channel& ch = ch_[c];
  const uint32_t t = now();
  if (mark) ch.lastRecv = t;
  const int k = diff16(sn, ch.lastAckSendNo);
  if (k > 0) {
    ch.probes = 0;
    MiniStat_Add(&ch.stat, kSnAdvances, 1);
    if (k > 1) MiniStat_Add(&ch.stat, kSnSkipped, k - 1);
    ch.lastAckSendNo = sn;
  }
  const size_t resendsBefore = resend_.size();
  while (!ch.sent.empty() && diff16(sn, ch.sent.front()->sn) > 0) {
    XRUPacket* p = ch.sent.front();
    ch.sent.pop_front();
    ch.lastRemovedSendNo = p->sn;
    MiniStat_Add(&ch.stat, kChLostPackets, 1);
    if (p->ex > 0 || delivered(p)) {
      freePacket(p);
      continue;
    }
    resend_.push_back(p);
    MiniStat_Add(&dropStat_, kGapResends, 1);
    if (ch.transDelay > 500) {
      // A slow channel also gets extra copies of what it lost.
      XRUPacket* copy = takePacket();
      if (copy) {
        *copy = *p;
        copy->ex = ch.transDelay <= 1200 ? 1 : ch.transDelay <= 3000 ? 2 : 3;
        copy->exTick = t;
        ch.ex.push_back(copy);
        MiniStat_Add(&dropStat_, kExtraCopies, copy->ex);
        MiniStat_Add(&sessStat_, kExtraBytes, copy->len);
      }
    }
  }
  if (ch.lossPercent >= kDoubleResendLoss) {
    // The second copies follow this acknowledgement's resends rather than each its own, so
    // that the two of a pair do not leave back to back.
    const size_t resends = resend_.size();
    for (size_t i = resendsBefore; i < resends; ++i) {
      XRUPacket* copy = takePacket();
      if (!copy) break;
      *copy = *resend_[i];
      copy->ex = 1;
      resend_.push_back(copy);
      MiniStat_Add(&dropStat_, kExtraCopies, 1);
      MiniStat_Add(&sessStat_, kExtraBytes, copy->len);
    }
  }
  if (!ch.sent.empty() && ch.sent.front()->sn == sn) {
    XRUPacket* p = ch.sent.front();
    ch.sent.pop_front();
    if (p->ex == 0) {
      MiniStat_Add(&dropStat_, kAcked, 1);
      MiniStat_Add(&sessStat_, kValidBytes, p->len);
      MiniStat_Add(&delayStat_, kBuildToAck, static_cast<int>(t - p->createTick));
    }
    MiniStat_Add(&ch.stat, kChAckedBytes, p->len);
    MiniStat_Add(&ch.stat, kRoundTrip, static_cast<int>(t - p->sendTick));
    ch.lastRemovedSendNo = p->sn;
    freePacket(p);
  }
}

bool XRUSender::requeueOldestSent(Channel& ch) {
  XRUPacket* p = ch.sent.front();
  ch.sent.pop_front();
  ch.lastRemovedSendNo = p->sn;
  // An extra copy is not resent itself (its packet is in the sent list too), and what en
  // covers needs no resend.
  if (p->ex > 0 || delivered(p)) {
    freePacket(p);
    return false;
  }
  resend_.push_back(p);
  MiniStat_Add(&dropStat_, kTimeoutResends, 1);
  MiniStat_Add(&sessStat_, kTimeoutBytes, p->len);
  return true;
}

void XRUSender::moveSentToUnsent(int c, bool all, uint32_t age, uint32_t t) {
  Channel& ch = ch_[c];
  while (!ch.sent.empty() && (all || t - ch.sent.front()->sendTick > age)) requeueOldestSent(ch);
}

void XRUSender::checkResend() {
  int fastest = -1;
  for (int c = 0; c < channels_; ++c)
    if (ch_[c].transDelay != -1 && (fastest < 0 || ch_[c].transDelay < ch_[fastest].transDelay)) fastest = c;
  const uint32_t t = now();
  for (int c = 0; c < channels_; ++c) {
    moveSentToUnsent(c, false, kTimeoutResend, t);  // rsnd1
    if (channels_ > 1 && c != fastest && fastest >= 0 &&
        (ch_[c].noTransDelayCnt >= 2 || ch_[c].transDelay > ch_[fastest].transDelay + 2500))
      moveSentToUnsent(c, true, 0, t);  // rsnd2
  }
}

void XRUSender::resendOverdue() {
  const uint32_t t = now();
  for (int c = 0; c < channels_; ++c) {
    Channel& ch = ch_[c];
    const int rtt = ch.transDelay;
    if (rtt <= 0) continue;
    const uint32_t due = static_cast<uint32_t>(rtt + std::max(rtt / 2, kOverdueSlack))
                         << std::min(ch.probes, kMaxProbeBackoff);
    if (ch.probes > 0 && t - ch.lastProbe <= due) continue;
    while (!ch.sent.empty() && t - ch.sent.front()->sendTick > due) {
      if (!requeueOldestSent(ch)) continue;
      ch.lastProbe = t;
      ++ch.probes;
      break;
    }
  }
}

void XRUSender::resendEx() {
  const uint32_t t = now();
  for (int c = 0; c < channels_; ++c) {
    Channel& ch = ch_[c];
    while (!ch.ex.empty() && t - ch.ex.front()->exTick >= kExResendAge) {
      XRUPacket* entry = ch.ex.front();
      if (delivered(entry)) {
        // Late copies were what filed old pieces as new data once en had moved half a
        // 16-bit round past them.
        ch.ex.pop_front();
        freePacket(entry);
        continue;
      }
      XRUPacket* copy = takePacket();
      if (!copy) break;
      *copy = *entry;
      if (sendOnChannel(c, copy) != 0) {
        freePacket(copy);
        break;
      }
      ch.sent.push_back(copy);
      ch.ex.pop_front();
      --entry->ex;
      entry->sendTick = t;
      if (entry->ex > 0) {
        entry->exTick = t;
        ch.ex.push_back(entry);
      } else {
        freePacket(entry);
      }
    }
  }
}

void XRUSender::sessionSecond() {
  int rates[kSessionColumns];
  for (int i = 0; i < kSessionColumns; ++i) rates[i] = kbps(MiniStat_GetRate(&sessStat_, i));
  int avgs[kSessionColumns] = {};
  if (!firstBitRateCycle_) {
    for (int i = 0; i < kSessionColumns; ++i) avgs[i] = sessAvg_[i].add(rates[i]);
    lastValidKbps_ = std::max(avgs[kValidBytes], kMinKbps);
    owner_->xruSetTransBitrate(lastValidKbps_);
  }
  xlprintf(kStat,
           "[%s]: bitrate valid: %4dkbps/%4dkbps send: %4dkbps/%4dkbps resendtm: %4dkbps/%4dkbps resendex: "
           "%4dkbps/%4dkbps.\r\n",
           kStat, rates[0], avgs[0], rates[1], avgs[1], rates[2], avgs[2], rates[3], avgs[3]);
  if (rates[kSentBytes] > 0) firstBitRateCycle_ = false;
}

void XRUSender::channelSecond(int c) {
  Channel& ch = ch_[c];
  RateSecond in;
  in.delay = MiniStat_GetAvg(&ch.stat, kRoundTrip);
  in.acks = MiniStat_GetSum(&ch.stat, kSnAdvances);
  in.skipped = MiniStat_GetSum(&ch.stat, kSnSkipped);
  in.ackedKbps = kbps(MiniStat_GetRate(&ch.stat, kChAckedBytes));
  in.idle = now() - lastTrySendPacket_ >= kIdleRestartMs;
  ch.transDelay = in.delay;
  ch.noTransDelayCnt = in.delay == -1 ? ch.noTransDelayCnt + 1 : 0;
  if (const int sent = MiniStat_GetSum(&ch.stat, kChSentPackets); sent > 0) {
    const int lost = std::min(MiniStat_GetSum(&ch.stat, kChLostPackets), sent);
    ch.lossPercent = (ch.lossPercent + lost * 100 / sent) / 2;
  }
  const RateDecision d = rateStep(tuning_, in, ch.ctl);
  MiniRate_SetRate(&ch.rate, d.pace);

  xlprintf(kStat,
           "[%s]: [%d] s:%4dk t:%4d(%4d %4d) i:%4d d:%3d(%3d/%3d)/%3d r:%4d/%4dk c:%4dk s:%4dk(%2.1f) d:%2d u:%3d "
           "l:%4d dm: %3d | b:%d d:%d t:%d n:%d.\r\n",
           kStat, c, kbps(MiniStat_GetRate(&ch.stat, kChSentBytes)), in.delay,
           std::min(MiniStat_GetMax(&ch.stat, kRoundTrip), 9999), std::min(ch.ctl.minDelay, 9999),
           static_cast<int>((now() - ch.lastRecv) / 10), d.dropPercent, in.skipped, in.acks + in.skipped,
           ch.ctl.dropRate, in.ackedKbps, in.ackedKbps, d.estimate, d.pace, ch.ctl.multi, d.cutPercent,
           100 + d.growPercent, std::min(ch.ctl.targetDelay, 9999), d.threshold, tuning_.growth(), tuning_.dropRate,
           tuning_.targetDelay, tuning_.minDelay);
}

void XRUSender::Timer() {
  if (MiniStat_Tick(&sessStat_) == 0) sessionSecond();
  for (int c = 0; c < channels_; ++c)
    if (MiniStat_Tick(&ch_[c].stat) == 0) channelSecond(c);
  if (MiniStat_Tick(&dropStat_) == 0) {
    const int acked = MiniStat_GetSum(&dropStat_, kAcked);
    const int sent = MiniStat_GetSum(&dropStat_, kSent);
    if (sent > 0)
      xlprintf(kStat, "[%s]: drop rate: %d%% %4d/%4d d:%4d t:%4d e:%d.\r\n", kStat,
               static_cast<int>((1.0 - static_cast<double>(acked) / sent) * 100), acked, sent,
               MiniStat_GetSum(&dropStat_, kGapResends), MiniStat_GetSum(&dropStat_, kTimeoutResends),
               MiniStat_GetSum(&dropStat_, kExtraCopies));
    else
      xlprintf(kStat, "[%s]: drop rate: ##%% %4d/%4d d:%4d t:%4d e:%d.\r\n", kStat, acked, sent,
               MiniStat_GetSum(&dropStat_, kGapResends), MiniStat_GetSum(&dropStat_, kTimeoutResends),
               MiniStat_GetSum(&dropStat_, kExtraCopies));
  }
  if (MiniStat_Tick(&delayStat_) == 0)
    xlprintf(kStat, "[%s]: pdelay: %4d max: %4d oc:%d.\r\n", kStat, MiniStat_GetAvg(&delayStat_, kBuildToAck),
             MiniStat_GetMax(&delayStat_, kBuildToAck), overflowCnt_);
  const uint32_t t = now();
  if (t - lastSendExPacket_ > 100) {
    lastSendExPacket_ = t;
    resendEx();
  }
  if (t - lastCheckTimeOut_ > 500) {
    lastCheckTimeOut_ = t;
    checkResend();
  }
  resendOverdue();
  if (hasUnsent()) sendPackets();
  for (int c = 0; c < channels_; ++c)
    if (MiniRate_Check(&ch_[c].rate, 0) == 0) MiniRate_Tick(&ch_[c].rate);
  for (int c = 0; c < channels_; ++c)
    if (now() - ch_[c].lastSend > kKeepAliveIdle) sendKeepAlive(c);
}

void XRUSender::sendThrice(const uint8_t* d, int len, const char* what) {
  for (int c = 0; c < channels_; ++c) {
    const int rv = owner_->xruSendData(c, d, len);
    xprintf("%s pSendDataFun: i=%d, rv=%d.\r\n", what, c, rv);
  }
  // The copies are spaced without a sleep: the owner's step is shared with its producer's
  // other work (and, in the gateway, with every session), and the platform decides how
  // often a stream or session ends.
  owner_->xruSendAgain(d, len, 2, what);
}

void XRUSender::DelStream(int type, int index) {
  const auto d = wire::makeKS2(session_, type, index);
  sendThrice(d.data(), wire::kKS2Len, "XRUSender_DelStream");
}

void XRUSender::DelSession() {
  const auto d = wire::makeKE2(session_);
  sendThrice(d.data(), wire::kKE2Len, "XRUSender_DelSession");
}

void XRUSender::Report() const {
  nprintf("=== XRUSender_Report begin ===\r\n");
  nprintf("iChannelNum: %d.\r\n", channels_);
  nprintf("hXRUSenderUser: %p.\r\n", static_cast<const void*>(owner_));
  nprintf("uiSessionID: %u.\r\n", session_);
  nprintf("iStartChannelNo: %d.\r\n", startChannel_);
  nprintf("bFirstBitRateCycle: %d.\r\n", firstBitRateCycle_ ? 1 : 0);
  nprintf("listFreePakcet Len: %d.\r\n", static_cast<int>(free_.size()));
  nprintf("listUnsendPakcet Len: %d.\r\n", static_cast<int>(resend_.size() + unsent_.size()));
  nprintf("uiLastTrySendPacketTime: 0x%08X.\r\n", lastTrySendPacket_);
  nprintf("uiLastSendExPacketTime: 0x%08X.\r\n", lastSendExPacket_);
  nprintf("uiLastCheckTimeOutAndDelayTime: 0x%08X.\r\n", lastCheckTimeOut_);
  for (int c = 0; c < channels_; ++c) {
    const Channel& ch = ch_[c];
    nprintf("chn: %d.\r\n", c);
    nprintf("\tlistSendPakcets[%d] Len: %d.\r\n", c, static_cast<int>(ch.sent.size()));
    nprintf("\tlistSendExPakcets[%d] Len: %d.\r\n", c, static_cast<int>(ch.ex.size()));
    nprintf("\tuiLastSendTimes[%d]: 0x%08X.\r\n", c, ch.lastSend);
    nprintf("\tuiLastRecvTimes[%d]: 0x%08X.\r\n", c, ch.lastRecv);
    nprintf("\tusSendNos[%d]: %d.\r\n", c, ch.sendNo);
    nprintf("\tusLastAckSendNos[%d]: %d.\r\n", c, ch.lastAckSendNo);
    nprintf("\tusLastRemovedSendNos[%d]: %d.\r\n", c, ch.lastRemovedSendNo);
    nprintf("\tiTransDelays[%d]: %d.\r\n", c, ch.transDelay);
    nprintf("\tiMinTransDelays[%d]: %d.\r\n", c, ch.ctl.minDelay);
    nprintf("\tiTargetTransDelays[%d]: %d.\r\n", c, ch.ctl.targetDelay);
    nprintf("\tiNoTransDelayCnts[%d]: %d.\r\n", c, ch.noTransDelayCnt);
    nprintf("\tiDropRates[%d]: %d.\r\n", c, ch.ctl.dropRate);
    nprintf("\tiSendBitRates[%d]: %d.\r\n", c, ch.rate.rate);
    nprintf("\tiSendBitRateMultis[%d]: %2.2f.\r\n", c, ch.ctl.multi);
    nprintf("\tiLastRecvBitRates_avg[%d]: %d.\r\n", c, ch.ctl.lastAckedKbps);
    nprintf("\tiFirstRecvBitRates[%d]: %d.\r\n", c, static_cast<int>(ch.ctl.startUp));
  }
  nprintf("usPacketNo: %d.\r\n", packetNo_);
  nprintf("usExpectPacketNo: %d.\r\n", expectPacketNo_);
  nprintf("uiLastSendFrameTime: 0x%08X.\r\n", lastSendFrame_);
  nprintf("iRecverOverflowCnt: %d.\r\n", overflowCnt_);
  nprintf("=== XRUSender_Report end ===\r\n");
}

int XRUSender_SendFrame(XRUSender* s, int type, int index, int stream, int key, const uint8_t* data, int len) {
  if (!s) {
    xprintf("XRUSender_SendFrame hXRUSender is null.\r\n");
    return -2;
  }
  return s->SendFrame(type, index, stream, key, data, len);
}

void XRUSender_Timer(XRUSender* s) {
  if (!s) {
    xprintf("XRUSender_Timer hXRUSender is null.\r\n");
    return;
  }
  s->Timer();
}

void XRUSender_InputAckData(XRUSender* s, const uint8_t* d, int len) {
  if (!s) {
    xprintf("XRUSender_InputAckData hXRUSender is null.\r\n");
    return;
  }
  s->InputAckData(d, len);
}

void XRUSender_DelStream(XRUSender* s, int type, int index) {
  if (!s) {
    xprintf("XRUSender_DelStream hXRUSender is null.\r\n");
    return;
  }
  s->DelStream(type, index);
}

void XRUSender_DelSession(XRUSender* s) {
  if (!s) {
    xprintf("XRUSender_DelSession hXRUSender is null.\r\n");
    return;
  }
  s->DelSession();
}

void XRUSender_Report(const XRUSender* s, const XRUTuning& t) {
  nprintf("=== XRUSender_Report prev ===\r\n");
  nprintf("g_XRU_iLocalFlag: %d.\r\n", t.localFlag);
  nprintf("g_XRU_bSaveMoneyMode: %d.\r\n", t.saveMoneyMode);
  nprintf("g_XRU_iFlowctrlMode: %d.\r\n", t.flowctrlMode);
  nprintf("g_XRU_iTargetDelay: %d.\r\n", t.targetDelay);
  nprintf("g_XRU_iMinDelay: %d.\r\n", t.minDelay);
  nprintf("g_XRU_iDropRate: %d.\r\n", t.dropRate);
  nprintf("g_XRU_iInitSendBitrate: %d.\r\n", t.initSendBitrate);
  nprintf("g_XRU_iMaxSendBitrate: %d.\r\n", t.maxSendBitrate);
  nprintf("g_XRU_iXRUPacketLen: %d.\r\n", t.packetLen);
  nprintf("g_XRU_iCBRate: %d.\r\n", t.cbRate);
  if (!s) {
    nprintf("XRUSender_Report hXRUSender is null.\r\n");
    return;
  }
  s->Report();
}

}  // namespace zrp::upload
