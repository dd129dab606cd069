#pragma once
// XRUSender: the sending half of the reliable-UDP upload, one per upload session. It cuts
// frames into numbered KD2 packets, spreads them over 1 to 8 channels, keeps each channel
// alive with KV2 and measures its round trip from the echo, learns from KA2 what arrived,
// resends what was lost (acknowledgement gaps at once and ahead of new data, a second copy
// of each while the channel loses many, what stays unacknowledged well past a round trip,
// age after 10 s, extra copies on slow channels), paces every channel with a per-second byte budget, holds new frames
// back while 8192 packets are outstanding, and reports the acknowledged bitrate to its owner once a second. It owns no
// socket and no thread: datagrams leave through the owner, and all work happens in Timer, which the owner calls on
// every step and before each frame.
//
// Not thread-safe: the owner calls it under its producer's instance lock.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "settings.h"
#include "utilities/MiniStat.h"
#include "xru_rate.h"
#include "xru_wire.h"

namespace zrp::upload {

inline constexpr int kMaxChannels = 8;
// Packets that may be outstanding between the next pn and the receiver's en.
inline constexpr int kFlowWindow = 8192;
// SendFrame's answer for a frame that needs more pieces than even an empty window holds.
inline constexpr int kFrameTooLarge = -3;
// KS2 and KE2 leave three times, at least this far apart.
inline constexpr uint32_t kRepeatGapMs = 2;

// What a sender needs of its owner (the upload session client).
class XRUOwner {
 public:
  virtual ~XRUOwner() = default;
  // 0 sent, anything else not sent now.
  virtual int xruSendData(int channel, const uint8_t* data, int len) = 0;
  // Sends the datagram `rounds` more times on every channel, kRepeatGapMs apart, from the
  // owner's later steps: to the receiver of now, even when the sender is gone by then. Each
  // send is logged as "<what> pSendDataFun: i=%d, rv=%d.".
  virtual void xruSendAgain(const uint8_t* data, int len, int rounds, const char* what) = 0;
  virtual void xruSetTransBitrate(int kbps) = 0;
};

// One KD2 in its fixed buffer, with its bookkeeping.
struct XRUPacket {
  uint8_t data[wire::kMaxDatagram];
  int len = 0;
  uint16_t sn = 0;  // of the last send
  uint16_t pn = 0;
  uint64_t seq = 0;  // pn without the wrap: compared with the acknowledged en
  uint32_t sendTick = 0;
  uint32_t createTick = 0;
  uint32_t exTick = 0;  // last extra resend
  int ex = 0;           // extra resends still due; 0 for an ordinary packet
};

class XRUSender {
 public:
  // Null for more than 8 channels or without memory (logged). The tuning is the owning
  // producer's and outlives the sender.
  static std::unique_ptr<XRUSender> Open(int channels, XRUOwner* owner, uint32_t session, const XRUTuning* tuning);
  ~XRUSender();
  XRUSender(const XRUSender&) = delete;
  XRUSender& operator=(const XRUSender&) = delete;

  // 0 queued, 1 not accepted now (offer it again), kFrameTooLarge never accepted (logged).
  int SendFrame(int type, int index, int stream, int key, const uint8_t* data, int len);
  void Timer();
  // A KA2 or KV2 echo whose check byte the owner has verified.
  void InputAckData(const uint8_t* d, int len);
  // KS2 or KE2, sent on every channel now and twice more through the owner's steps.
  void DelStream(int type, int index);
  void DelSession();
  void Report() const;

  uint32_t sessionId() const { return session_; }
  bool hasUnsent() const { return !unsent_.empty() || !resend_.empty(); }
  uint16_t packetNo() const { return packetNo_; }
  uint16_t expectPacketNo() const { return expectPacketNo_; }
  int overflowCount() const { return overflowCnt_; }
  // Packets between the next pn and the receiver's en.
  int outstanding() const { return static_cast<uint16_t>(packetNo_ - expectPacketNo_); }
  int transDelay(int ch) const { return ch_[ch].transDelay; }
  int channelRate(int ch) const { return ch_[ch].rate.rate; }
  // Share of the channel's packets found lost, percent, smoothed over its last seconds.
  int lossPercent(int ch) const { return ch_[ch].lossPercent; }
  int validKbps() const { return lastValidKbps_; }

 private:
  struct Channel {
    std::deque<XRUPacket*> sent;  // sent, not yet acknowledged, oldest first
    std::deque<XRUPacket*> ex;    // extra copies due for resending
    uint32_t lastSend = 0;
    uint32_t lastRecv = 0;
    uint16_t sendNo = 0;         // next sn
    uint16_t lastAckSendNo = 0;  // highest acknowledged sn
    uint16_t lastRemovedSendNo = 65535;
    int transDelay = 0;  // ms; -1 without a sample in the last second
    int noTransDelayCnt = 0;
    int lossPercent = 0;
    // Overdue resends since the last acknowledgement that advanced, and when the last left.
    int probes = 0;
    uint32_t lastProbe = 0;
    MiniRate rate{};
    MiniStat stat{};  // ChannelColumn
    RateState ctl;    // the rate step's own
  };

  XRUSender(int channels, XRUOwner* owner, uint32_t session, const XRUTuning* tuning);

  XRUPacket* takePacket();
  void freePacket(XRUPacket* p);
  void sendPackets();
  int chooseChannel(const bool busy[]);
  int sendOnChannel(int c, XRUPacket* p);
  void sendKeepAlive(int c);
  void acceptEn(uint16_t en);
  void onAck(int c, uint16_t sn, bool mark);
  void checkResend();
  void resendEx();
  void sessionSecond();
  void channelSecond(int c);
  void sendThrice(const uint8_t* d, int len, const char* what);
  // Moves the head packets of the channel's sent list sent more than `age` ms ago (all of
  // them for `all`) to the resend queue.
  // Takes the oldest sent packet off the channel's list into the resend queue: false when
  // it needed no resend (an extra copy, or covered by en) and was freed instead.
  bool requeueOldestSent(Channel& ch);
  void moveSentToUnsent(int c, bool all, uint32_t age, uint32_t now);
  void resendOverdue();
  // The receiver's en has passed it: it is never sent again nor copied.
  bool delivered(const XRUPacket* p) const { return p->seq < expectSeq_; }

  int channels_;
  XRUOwner* owner_;
  uint32_t session_;
  const XRUTuning& tuning_;
  int startChannel_ = 0;
  bool firstBitRateCycle_ = true;

  // Every packet buffer, owned here; the lists below hold pointers into it.
  std::vector<std::unique_ptr<XRUPacket>> all_;
  std::vector<XRUPacket*> free_;
  // Waiting to be sent: resends leave before new data, so a repair never queues behind the
  // rest of a frame; both count as the unsent list.
  std::deque<XRUPacket*> resend_;
  std::deque<XRUPacket*> unsent_;

  uint32_t lastTrySendPacket_ = 0;
  uint32_t lastSendExPacket_ = 0;
  uint32_t lastCheckTimeOut_ = 0;
  Channel ch_[kMaxChannels];
  uint16_t packetNo_ = 0;
  uint16_t expectPacketNo_ = 0;
  // The same two without the wrap: a packet requeued or copied long ago may be a whole
  // 16-bit round behind, where its pn alone would look new.
  uint64_t packetSeq_ = 0;
  uint64_t expectSeq_ = 0;
  std::array<uint8_t, wire::kKV2Len> kv2_{};

  MiniStat sessStat_{};  // 1 s, SessionColumn
  MovingAvg sessAvg_[4];
  MiniStat dropStat_{};   // 20 s, DropColumn
  MiniStat delayStat_{};  // 5 s, column 0: build to acknowledgement
  uint32_t lastSendFrame_ = 0;
  int overflowCnt_ = 0;
  int lastValidKbps_ = 0;
};

// The calls as the session client makes them: a null sender is logged and refused.
int XRUSender_SendFrame(XRUSender* s, int type, int index, int stream, int key, const uint8_t* data, int len);
void XRUSender_Timer(XRUSender* s);
void XRUSender_InputAckData(XRUSender* s, const uint8_t* d, int len);
void XRUSender_DelStream(XRUSender* s, int type, int index);
void XRUSender_DelSession(XRUSender* s);
// Prints the tuning, then the sender (or that there is none).
void XRUSender_Report(const XRUSender* s, const XRUTuning& tuning);

}  // namespace zrp::upload
