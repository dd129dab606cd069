#pragma once
// The uploader: publishes a producer's video and audio to an upload receiver over the
// reliable-UDP upload instead of push-mode data channels (video/audio transports Wireless
// and Adaptive). It keeps one stream record per video input and per audio input, queues
// written frames until the sender takes them, starts the encoders through the producer's
// callbacks and, under Adaptive transport, keeps their bitrates and frame rates in line with
// what the network carries.
//
// One uploader per producer, made when the producer registers and owned by it, with its own
// session client and socket and its producer's upload settings. Not thread-safe: every call runs under the owning
// producer's instance lock, and the owner's callbacks are called under it. Results 1004, 1005 and 1006 are the
// platform's error codes, passed on by the control and set handlers.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kruc.h"
#include "settings.h"
#include "udp_comm.h"
#include "udp_sender.h"
#include "utilities/MiniStat.h"

namespace zrp::upload {

// What a producer gives its uploader.
struct UploaderOwner {
  const void* producer = nullptr;  // reported only
  int ivCount = 0;
  int iaCount = 0;
  int uploadMode = 3;  // the producer's video/audio transport when the uploader starts
  // The producer's upload settings, which outlive its uploaders (the console sets it before
  // and between registrations); null: the uploader keeps its own.
  XRUTuning* tuning = nullptr;
  std::function<void(int idx, int bitrate, int frameRate)> startVideo;
  std::function<void(int idx, int bitrate, int frameRate)> setBitrateFrameRate;
  // Fires the producer's audio start for that input unless it already has.
  std::function<void(int idx)> startAudioOnce;
};

// Stream record: one per video input and one per audio input, in index order.
struct Stream {
  const char* type = "IV";
  int idx = 0;
  bool enable = false;      // the receiver has the stream
  int resolution = 921600;  // pixels
  int priority = 60;        // ABR priority 0..100
  int curBitrate = 0;       // kbit/s
  int targetBitrate = 8192;
  int curFrameRate = 0;
  int targetFrameRate = 25;
  int enableAudio = 1;
  int ok = 1;
  bool waitIF = true;  // restarts at a key frame
  uint16_t frameNo = 0;
};

// A written frame waiting for the sender: a private copy with its media frame head.
struct Frame {
  int resType = 1;  // audio travels in the stream of its video input
  int resIdx = 0;
  int kind = 1;  // 1 video, 2 audio
  std::vector<uint8_t> data;
  int key = 0;
  uint16_t frameNo = 0;
  uint32_t timestamp = 0;  // ms, from the media frame head
};

enum class TransMode : int { Normal = 0, RawSend = 1 };

// Queued frames beyond this many bytes are flushed like a queue spanning too long.
inline constexpr int64_t kMaxQueueBytes = 64ll << 20;
inline constexpr int kQueueSpanLimit = 32000;  // ms
// The bitrate control's delay setting: fixed, only printed by its log line and the report.
inline constexpr int kVencBrcDelay = 10;

// The uploader's state. The Uploader_* functions below are its interface; the fields are
// open to them (uploader.cpp, bitrate_control.cpp), to the reports and to the tests.
struct Uploader : KRUCUser {
  explicit Uploader(UploaderOwner o) : owner(std::move(o)) {}
  ~Uploader() override;  // Uploader_Fini
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // KRUCUser: the session client's send, receive, bitrate report and key-frame request.
  int krucSendData(uint32_t ip, uint16_t port, int channel, const uint8_t* data, int len) override;
  int krucRecvData(uint8_t* buf, int size, uint32_t* ip, uint16_t* port) override;
  void krucSetTransBitrate(int kbps) override;  // SetTransBitrate
  void krucRequestKeyFrame(int type, int index, int stream) override;

  Stream* videoStream(int idx);
  // ms the queue needs at the current transmit bitrate.
  int queueDelay() const;

  // A stream asked for by host name waits here until the host-name cache knows it.
  struct PendingAddr {
    std::string type;
    int idx = 0;
    std::string host;
    uint16_t port = 0;
    std::string token;
    uint32_t deadline = 0;
  };

  UploaderOwner owner;
  XRUTuning ownTuning;
  XRUTuning* tuning = &ownTuning;  // the owner's when it gave one
  std::unique_ptr<KRUC> kruc;
  UDPComm comm;
  UDPSender rawSender;
  std::vector<Stream> iv;
  std::vector<Stream> ia;
  std::deque<Frame> frames;
  int64_t frameBytes = 0;
  int queueFlushes = 0;  // times the queue was emptied for spanning too long
  int wmNum = 0;
  std::vector<PendingAddr> pending;

  // Bitrate control.
  int transBitrate = 512;
  int upTimes = 1;
  bool transBitrateSetted = false;
  bool enableAdjust = true;
  MiniTimer waiterAdjust{};
  MiniTimer waiterSample{};
  int lastDelay = 0;
  int64_t sampleSum = 0;
  int sampleCount = 0;

  TransMode transMode = TransMode::Normal;
};

// Uploader_Init: the producer's uploader, or null (logged; what was made is undone).
// Uploader_Fini is its destruction.
std::unique_ptr<Uploader> Uploader_Init(UploaderOwner owner);
// One step: session client, frame queue, bitrate control, stream starts. 0.
int Uploader_Timer(Uploader* u);
// Whether its steps have timed work: an upload session, stream requests being sent or
// names being resolved, frames queued, or the raw send. Without any, a step only resets
// the idle bitrate state, and the platform's stream request comes through the producer.
bool Uploader_Busy(const Uploader* u);
// Asks the receiver at addr:port for the stream of that type ("IV" or "IA") and index:
// 0, 1005 other type, 1006 not started, bad address or port, or refused by the client.
int Uploader_StartStream(Uploader* u, const char* type, int idx, const char* addr, const char* port, const char* token);
void Uploader_DeleteStream(Uploader* u, int idx);
void Uploader_DeleteAllStreams(Uploader* u);
int Uploader_SetPUID(Uploader* u, const char* puid);
// 3 (Adaptive) switches flow control and bitrate adaptation on, anything else off.
int Uploader_SetUploadMode(Uploader* u, int mode);
int Uploader_SetResolution(Uploader* u, int idx, int pixels);
int Uploader_SetABRPriority(Uploader* u, int idx, const char* value);
int Uploader_SetTargetBitrate(Uploader* u, int idx, const char* value);
int Uploader_SetTargetFrameRate(Uploader* u, int idx, const char* value);
int Uploader_SetEnableAudio(Uploader* u, int idx, const char* value);
// A frame with its 12-byte media frame head: 0 queued or dropped, 1 not now (offer it
// again), -1 bad type, no such input, a frame without its head, or stream not started.
int Uploader_WriteFrame(Uploader* u, const char* type, int idx, const uint8_t* frame, int len, int key,
                        uint16_t frameNo, int videoFlag);
// Console "stm": mode, then [dstip] [dstport] [pktsize] [bitrate] [localport]. 0, or -1
// when refused (mode 1 without a destination, a packet size outside 6..8192, no socket).
int Uploader_SetTransMode(Uploader* u, int mode, int argc, const char* const* argv);
void Uploader_Report(const Uploader* u);
void Uploader_ReportKRUC(const Uploader* u);

// Bitrate control (bitrate_control.cpp).
int Uploader_BitrateControl(Uploader* u, int delay);
void Uploader_BrcTimer(Uploader* u);
void Uploader_ApplyTransBitrate(Uploader* u, Stream* s);
// Gives a stream its bitrate and the frame rate that suits it.
void Stream_SetBitrate(Stream& s, int kbps);
int Stream_BaseFrameRate(int targetFrameRate);
double Stream_GetRatioByResolution(int pixels);

}  // namespace zrp::upload
