// The uploader: stream records, the frame queue, stream requests and the reports.
#include "uploader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/error_codes.h"
#include "core/values.h"
#include "media/media_frame_head.h"
#include "obl/obl.h"
#include "settings.h"
#include "yst/dns.h"
#include "yst/ystlog.h"

namespace zrp::upload {
namespace {

constexpr uint32_t kResolveWait = 12000;      // as long as an unanswered request is asked for
constexpr size_t kMaxHostName = 63;           // what the host-name cache keeps
constexpr int kUploadMaxSendBitrate = 32768;  // kbit/s: the pacing ceiling while uploading

uint32_t now() { return OBL_GetTickCount(); }

// The media frame head carries the frame's timestamp little-endian at byte 4.
uint32_t timestamp_of(const uint8_t* frame) { return media::bytes::get_le32(frame + 4); }

// A host name the cache may look up: letters, digits, '-', '.' and '_' only.
bool host_name(const char* text) {
  // An empty name or one longer than the 63 characters the cache keeps is refused before any
  // character is checked.
  const size_t n = std::strlen(text);
  if (n == 0 || n > kMaxHostName) return false;
  for (const char* p = text; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.' && *p != '_') return false;
  return true;
}

bool usable_addr(uint32_t ip) { return ip != 0 && ip != 0xFFFFFFFFu; }

// A negative count gives no streams; each record gets its list's type text and its position as
// idx, and scan_streams asks the session client about records by that position.
std::vector<Stream> open_streams(const char* type, int count) {
  std::vector<Stream> v(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    v[static_cast<size_t>(i)].type = type;
    v[static_cast<size_t>(i)].idx = i;
  }
  return v;
}

}  // namespace

Uploader::~Uploader() {
  // The session client goes first: its KE2 leaves through the socket.
  kruc.reset();
  comm.Close();
}

Stream* Uploader::videoStream(int idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= iv.size()) return nullptr;
  return &iv[static_cast<size_t>(idx)];
}

// Queued bytes as kbit, times 1000, over the rate in kbit/s gives the ms needed to send the queue:
// 64000 bytes at 512 kbit/s is 500 * 1000 / 513 = 974 ms.
int Uploader::queueDelay() const {
  // The configured start value is the application's: a negative one must not divide by 0.
  return static_cast<int>((frameBytes * 8 / 1024) * 1000 / (std::max<int64_t>(transBitrate, 0) + 1));
}

// Builds in dependency order: stream lists, tuning, socket, then the session client, which gets
// the uploader itself for its callbacks; any failure returns null and the unique_ptr frees what
// was built.
std::unique_ptr<Uploader> Uploader_Init(UploaderOwner owner) {
  std::unique_ptr<Uploader> u(new (std::nothrow) Uploader(std::move(owner)));
  if (!u) {
    xprintf("Stream_Open malloc failed.\r\n");
    xprintf("Uploader_Init Stream_Open IV failed.\r\n");
    return nullptr;
  }
  // wmNum stays 0, so the socket opens for no wireless channel while the session client is still
  // given one channel through max(wmNum, 1).
  u->wmNum = 0;
  // Started with 0 ms: both have run out at the first check.
  MiniTimer_Start(&u->waiterAdjust, 0);
  MiniTimer_Start(&u->waiterSample, 0);
  try {
    u->iv = open_streams("IV", u->owner.ivCount);
  } catch (const std::bad_alloc&) {
    xprintf("Stream_Open malloc failed.\r\n");
    xprintf("Uploader_Init Stream_Open IV failed.\r\n");
    return nullptr;
  }
  try {
    u->ia = open_streams("IA", u->owner.iaCount);
  } catch (const std::bad_alloc&) {
    xprintf("Stream_Open malloc failed.\r\n");
    xprintf("Uploader_Init Stream_Open IA failed.\r\n");
    return nullptr;
  }
  // An owner-supplied tuning record replaces the one the uploader starts with, and the transmit
  // bitrate starts from its initTransBitrate.
  if (u->owner.tuning) u->tuning = u->owner.tuning;
  u->transBitrate = u->tuning->initTransBitrate;
  u->upTimes = 1;
  u->transBitrateSetted = false;
  u->enableAdjust = true;
  u->transMode = TransMode::Normal;
  if (u->comm.Open(u->wmNum) != 0) {
    xprintf("Uploader_Init UDPComm_Open failed.\r\n");
    return nullptr;
  }
  u->kruc = KRUC::Init(std::max(u->wmNum, 1), u.get(), u->tuning);
  if (!u->kruc) {
    xprintf("Uploader_Init KRUC_Init failed.\r\n");
    return nullptr;
  }
  // Only upload mode 3 turns on per-channel pacing and the periodic adjustment, and any other mode
  // turns both off; these writes follow KRUC::Init, so they change the record the client was
  // handed.
  const bool adaptive = u->owner.uploadMode == 3;
  u->tuning->flowctrlMode = adaptive ? 1 : 0;
  u->enableAdjust = adaptive;
  // The sender starts at the application's transmit bitrate rather than its own initSendBitrate.
  u->tuning->initSendBitrate = u->tuning->initTransBitrate;
  u->tuning->maxSendBitrate = kUploadMaxSendBitrate;
  return u;
}

// ---- the session client's needs ----

int Uploader::krucSendData(uint32_t ip, uint16_t port, int channel, const uint8_t* data, int len) {
  if (!data) {
    // No upload session any more: back to the configured transmit bitrate.
    transBitrate = tuning->initTransBitrate;
    upTimes = 1;
    transBitrateSetted = false;
    return 0;
  }
  // No periodic adjustment before the first measurement.
  if (!transBitrateSetted) MiniTimer_Start(&waiterAdjust, 2000);
  // Any non-zero result from UDPComm becomes 1, telling the client the packet was not sent now.
  return comm.Send(ip, port, channel, data, len) == 0 ? 0 : 1;
}

int Uploader::krucRecvData(uint8_t* buf, int size, uint32_t* ip, uint16_t* port) {
  // Each read is capped at 1023 bytes whatever size the client offers.
  return comm.Recv(buf, std::min(size, 1023), ip, port);
}

// Only the first rate measured in a session is applied to the video streams at once; later ones
// just update transBitrate until the flag is cleared by a null send.
void Uploader::krucSetTransBitrate(int kbps) {
  xprintf("[%08X] SetTransBitrate: %d.\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), kbps);
  transBitrate = kbps;
  if (!transBitrateSetted) Uploader_ApplyTransBitrate(this, nullptr);
  transBitrateSetted = true;
}

// Only logs the request.
void Uploader::krucRequestKeyFrame(int type, int index, int stream) {
  xprintf("[%08X] RequestKeyFrame: ft=%d,ri=%d,st=%d.\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
          type, index, stream);
}

// ---- one step ----

namespace {

// Every step retries each waiting host name: a usable answer adds the stream and drops the entry
// even if AddStream fails, and an entry past its deadline is dropped, the signed difference
// keeping that test right across tick wrap.
void resolve_pending(Uploader* u) {
  const uint32_t t = now();
  for (auto it = u->pending.begin(); it != u->pending.end();) {
    const uint32_t ip = DNS_QueryIP(it->host.c_str());
    if (usable_addr(ip)) {
      const int r = u->kruc->AddStream(ip, it->port, it->token.c_str(), it->type.c_str(), it->idx, 0);
      if (r != 0) xprintf("Uploader_StartStream KRUC_AddStream failed: %d.\r\n", r);
      it = u->pending.erase(it);
    } else if (static_cast<int32_t>(t - it->deadline) >= 0) {
      xprintf("Uploader_StartStream receiver %s not resolved: %s %d dropped.\r\n", it->host.c_str(), it->type.c_str(),
              it->idx);
      it = u->pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Sends queued frames oldest first until the client returns 1 or a negative error; the head frame
// stays queued in both cases for the next step, and frameBytes falls only for frames handed over.
void drain_queue(Uploader* u) {
  while (!u->frames.empty()) {
    Frame& f = u->frames.front();
    const int r =
        u->kruc->WriteRawFrame(f.resType, f.resIdx, f.frameNo, f.kind, f.data.data(), static_cast<int>(f.data.size()));
    if (r == 1) return;
    if (r < 0) {
      xprintf("Uploader_Timer KRUC_WriteRawFrame failed: %d.\r\n", r);
      return;
    }
    u->frameBytes -= static_cast<int64_t>(f.data.size());
    u->frames.pop_front();
  }
}

// Video streams get the current transmit bitrate applied; audio streams call the owner's one-shot
// start hook when one is set.
void start_stream(Uploader* u, Stream& s, bool video) {
  s.enable = true;
  if (video)
    Uploader_ApplyTransBitrate(u, &s);
  else if (u->owner.startAudioOnce)
    u->owner.startAudioOnce(s.idx);
}

// List 0 is IV with session type 1 and list 1 is IA with type 2; a record starts only on the step
// its stream first appears, and one whose stream is gone is disabled so it starts again on return.
void scan_streams(Uploader* u) {
  for (int list = 0; list < 2; ++list) {
    std::vector<Stream>& streams = list == 0 ? u->iv : u->ia;
    const int type = list == 0 ? 1 : 2;
    for (size_t pos = 0; pos < streams.size(); ++pos) {
      Stream& s = streams[pos];
      if (u->kruc->IsStreamExist(type, static_cast<int>(pos), 0)) {
        if (!s.enable) start_stream(u, s, list == 0);
      } else {
        s.enable = false;
      }
    }
  }
}

// Drops every queued frame and sets every video stream waiting, so sending resumes only at each
// stream's next key frame.
void flush_queue(Uploader* u, int64_t span) {
  xlprintf("venc_brc", "[%s] cf %d > %d.\r\n", "venc_brc", static_cast<int>(span), kQueueSpanLimit);
  u->frames.clear();
  u->frameBytes = 0;
  ++u->queueFlushes;
  for (Stream& s : u->iv) s.waitIF = true;
}

}  // namespace

// In raw-send mode only the test runs; otherwise a step resolves waiting names, runs the client,
// sends queued frames, adjusts the bitrate when adaptive, then matches stream records to the
// session.
int Uploader_Timer(Uploader* u) {
  if (!u) {
    xprintf("Uploader_Timer not init.\r\n");
    return 0;
  }
  if (u->transMode == TransMode::RawSend) {
    u->rawSender.Timer();
    return 0;
  }
  resolve_pending(u);
  u->kruc->Timer();
  drain_queue(u);
  if (u->enableAdjust) Uploader_BrcTimer(u);
  scan_streams(u);
  return 0;
}

// True while anything may still go out: the raw test, a waiting host name, queued frames, or a
// session, request or repeat inside the client.
bool Uploader_Busy(const Uploader* u) {
  if (!u) return false;
  if (u->transMode == TransMode::RawSend || !u->pending.empty() || !u->frames.empty()) return true;
  return u->kruc && (u->kruc->hasSession() || u->kruc->hasPendingRequest() || u->kruc->hasRepeats());
}

// ---- streams ----

int Uploader_StartStream(Uploader* u, const char* type, int idx, const char* addr, const char* port,
                         const char* token) {
  if (!u) {
    xprintf("Uploader_StartStream not init.\r\n");
    return zrp::kFailed;
  }
  // The type is checked first, so an unknown type yields kNoResource rather than kFailed.
  if (!type || (std::strcmp(type, "IV") != 0 && std::strcmp(type, "IA") != 0)) {
    xprintf("Uploader_StartStream cpszResType not IV or IA: %s.\r\n", type ? type : "(null)");
    return zrp::kNoResource;
  }
  long portNo = 0;
  // The port must pass strictInt within 1..65535, and a null address or token fails as well.
  if (!addr || !token || !strictInt(port, 1, 65535, &portNo)) {
    xprintf("Uploader_StartStream invalid receiver: port=%s.\r\n", port ? port : "(null)");
    return zrp::kFailed;
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr, &a) == 1) {
    if (!usable_addr(a.s_addr)) {
      xprintf("Uploader_StartStream invalid receiver address: %s.\r\n", addr);
      return zrp::kFailed;
    }
    const int r = u->kruc->AddStream(a.s_addr, static_cast<uint16_t>(portNo), token, type, idx, 0);
    if (r != 0) {
      xprintf("Uploader_StartStream KRUC_AddStream failed: %d.\r\n", r);
      return zrp::kFailed;
    }
    return 0;
  }
  // A host name goes through the host-name cache, which never blocks: until it answers,
  // the stream waits in the uploader's step.
  if (!host_name(addr) || idx < 0 || idx >= kResIdx || std::strlen(token) > kMaxToken) {
    xprintf("Uploader_StartStream invalid receiver or stream: addr=%s idx=%d.\r\n", addr, idx);
    return zrp::kFailed;
  }
  const uint32_t ip = DNS_QueryIP(addr);
  if (usable_addr(ip)) {
    const int r = u->kruc->AddStream(ip, static_cast<uint16_t>(portNo), token, type, idx, 0);
    if (r != 0) {
      xprintf("Uploader_StartStream KRUC_AddStream failed: %d.\r\n", r);
      return zrp::kFailed;
    }
    return 0;
  }
  // A newer request for the same type and index replaces the waiting one, so at most one entry
  // waits per stream, for 12000 ms before resolve_pending drops it.
  std::erase_if(u->pending, [&](const Uploader::PendingAddr& p) { return p.type == type && p.idx == idx; });
  try {
    u->pending.push_back({type, idx, addr, static_cast<uint16_t>(portNo), token, now() + kResolveWait});
  } catch (const std::bad_alloc&) {
    return zrp::kFailed;
  }
  xprintf("Uploader_StartStream receiver %s not resolved yet: %s %d waits.\r\n", addr, type, idx);
  // 0 here means only that the request waits, not that the stream was added.
  return 0;
}

// The log line comes before the null check; waiting entries with this index are dropped whatever
// their type, then the client removes IV stream idx.
void Uploader_DeleteStream(Uploader* u, int idx) {
  xprintf("Uploader_DeleteStream: restype=%s, residx=%d stream=%d.\r\n", "IV", idx, 0);
  if (!u) return;
  std::erase_if(u->pending, [&](const Uploader::PendingAddr& p) { return p.idx == idx; });
  u->kruc->DeleteStream(1, idx);
}

void Uploader_DeleteAllStreams(Uploader* u) {
  xprintf("Uploader_DeleteAllStreams.\r\n");
  if (!u) return;
  u->pending.clear();
  u->kruc->DeleteAllStreams();
}

// ---- settings ----

int Uploader_SetPUID(Uploader* u, const char* puid) {
  if (!u) {
    xprintf("Uploader_SetPUID not init.\r\n");
    return zrp::kFailed;
  }
  if (!puid) return zrp::kMissing;
  u->kruc->setPUID(puid);
  return 0;
}

int Uploader_SetUploadMode(Uploader* u, int mode) {
  if (!u) {
    xprintf("Uploader_SetUploadMode not init.\r\n");
    return zrp::kFailed;
  }
  // Unlike Uploader_Init, this leaves the sender's initial and maximum bitrates as they are.
  const bool adaptive = mode == 3;
  u->tuning->flowctrlMode = adaptive ? 1 : 0;
  u->enableAdjust = adaptive;
  return 0;
}

int Uploader_SetResolution(Uploader* u, int idx, int pixels) {
  if (!u) {
    xprintf("Uploader_SetResolution not init.\r\n");
    return zrp::kFailed;
  }
  Stream* s = u->videoStream(idx);
  if (!s) {
    xprintf("Uploader_SetResolution MiniList_FindNodeByIdx failed: %d.\r\n", idx);
    // An unknown index is logged yet still returns 0, as in set_value.
    return 0;
  }
  s->resolution = pixels;
  return 0;
}

namespace {

// Shared body of the per-stream setters: value is checked before u, so a null value gives kMissing
// even without an uploader, and the integer leadingInt reads is clamped to lo..hi and stored
// through the member pointer.
int set_value(Uploader* u, const char* name, int idx, const char* value, int Stream::*field, int lo, int hi) {
  if (!value) {
    xprintf("%s value is null.\r\n", name);
    return zrp::kMissing;
  }
  if (!u) {
    xprintf("%s not init.\r\n", name);
    return zrp::kFailed;
  }
  Stream* s = u->videoStream(idx);
  if (!s) {
    xprintf("%s MiniList_FindNodeByIdx failed: %d.\r\n", name, idx);
    return 0;
  }
  s->*field = std::clamp(leadingInt(value), lo, hi);
  return 0;
}

// INT_MAX, so -kAny..kAny leaves every int but INT_MIN unchanged.
constexpr int kAny = 0x7FFFFFFF;

}  // namespace

int Uploader_SetABRPriority(Uploader* u, int idx, const char* value) {
  // Rows of the frame-rate table exist for 0..100 only.
  return set_value(u, "Uploader_SetABRPriority", idx, value, &Stream::priority, 0, 100);
}
int Uploader_SetTargetBitrate(Uploader* u, int idx, const char* value) {
  return set_value(u, "Uploader_SetTargetBitrate", idx, value, &Stream::targetBitrate, -kAny, kAny);
}
int Uploader_SetTargetFrameRate(Uploader* u, int idx, const char* value) {
  return set_value(u, "Uploader_SetTargetFrameRate", idx, value, &Stream::targetFrameRate, -kAny, kAny);
}
int Uploader_SetEnableAudio(Uploader* u, int idx, const char* value) {
  return set_value(u, "Uploader_SetEnableAudio", idx, value, &Stream::enableAudio, -kAny, kAny);
}

// ---- frames ----

int Uploader_WriteFrame(Uploader* u, const char* type, int idx, const uint8_t* frame, int len, int key,
                        uint16_t frameNo, int videoFlag) {
  // Returns 1 for no uploader, a full queue or no memory; -1 for a bad type, index or frame or a
  // disabled stream; 0 when queued or quietly dropped.
  if (!u) {
    xprintf("Uploader_WriteFrame not init.\r\n");
    return 1;
  }
  // One step before queueing brings the stream records up to date with the session, and the one
  // after lets the new frame go out at once.
  Uploader_Timer(u);
  int kind;
  if (type && std::strcmp(type, "IV") == 0) {
    kind = 1;
  } else if (type && std::strcmp(type, "IA") == 0) {
    kind = 2;
  } else {
    xprintf("Uploader_WriteFrame unknown res: %s.\r\n", type ? type : "(null)");
    return -1;
  }
  // An IA frame at idx uses IV stream idx's enable, audio and key-frame flags.
  Stream* s = u->videoStream(idx);  // audio follows its video input
  if (!s) {
    xprintf("Uploader_WriteFrame MiniList_FindNodeByIdx failed.\r\n");
    return -1;
  }
  // Without its media frame head a frame has no timestamp and no key flag.
  if (!frame || len < static_cast<int>(media::kMediaFrameHeadSize)) {
    xprintf("Uploader_WriteFrame invalid frame: %d.\r\n", len);
    return -1;
  }
  if (!s->enable) return -1;
  if (kind == 2 && !s->enableAudio) return 0;
  // While its video stream waits for a key frame, every non-key frame at that index, audio
  // included, is dropped with 0.
  if (s->waitIF) {
    if (!key) return 0;
    xprintf("Stream_IsWaitIFrame first key frame ok.\r\n");
    s->waitIF = false;
  }
  const uint32_t ts = timestamp_of(frame);
  // With videoFlag set, a frame more than videoTransDelay ms newer than the oldest queued one is
  // refused, e.g. 32001 ms under the default 32000; the signed difference survives timestamp wrap.
  if (videoFlag && !u->frames.empty() &&
      static_cast<int32_t>(ts - u->frames.front().timestamp) > u->tuning->videoTransDelay)
    return 1;
  try {
    Frame f;
    f.resIdx = idx;
    f.kind = kind;
    f.data.assign(frame, frame + len);
    f.key = key;
    f.frameNo = frameNo;
    f.timestamp = ts;
    u->frames.push_back(std::move(f));
  } catch (const std::bad_alloc&) {
    xprintf("Uploader_WriteFrame Frame_Create failed.\r\n");
    return 1;
  }
  u->frameBytes += len;
  // Newest minus oldest timestamp read as signed, so a wrap does not appear as a huge span.
  const int64_t span = static_cast<int32_t>(u->frames.back().timestamp - u->frames.front().timestamp);
  // Timestamps that do not advance would let the queue grow without end: bytes bound it too.
  if (span > kQueueSpanLimit || u->frameBytes > kMaxQueueBytes) flush_queue(u, span);
  Uploader_Timer(u);
  return 0;
}

// ---- raw send test ----

int Uploader_SetTransMode(Uploader* u, int mode, int argc, const char* const* argv) {
  xprintf("Uploader_SetTransMode: %d.\r\n", mode);
  if (!u) {
    xprintf("Uploader_SetTransMode not init.\r\n");
    return -1;
  }
  // Any mode but 1 returns to normal sending, and streams are enabled again as scan_streams finds
  // them in the session.
  if (mode != 1) {
    u->transMode = TransMode::Normal;
    return 0;
  }
  RawSendArgs a;
  // argv[1] is the destination and 2..5 the destination port, packet size, bitrate and local port;
  // a missing word keeps the RawSendArgs default and a non-number refuses the mode.
  auto word = [&](int i) { return i < argc && argv && argv[i] ? argv[i] : nullptr; };
  auto number = [&](int i, int* out) {
    long v = 0;
    if (!word(i)) return true;
    if (!strictInt(word(i), -0x7FFFFFFF, 0x7FFFFFFF, &v)) return false;
    *out = static_cast<int>(v);
    return true;
  };
  if (word(1)) a.dest = word(1);
  if (!number(2, &a.destPort) || !number(3, &a.packetSize) || !number(4, &a.bitrate) || !number(5, &a.localPort)) {
    xprintf("Uploader_SetTransMode invalid number.\r\n");
    return -1;
  }
  xprintf("\tNum: %d.\r\n", argc);
  // Start validates before anything changes, so only a started test disables every stream and
  // switches the mode that makes Uploader_Timer run the test alone.
  if (u->rawSender.Start(a) != 0) return -1;
  for (Stream& s : u->iv) s.enable = false;
  for (Stream& s : u->ia) s.enable = false;
  u->transMode = TransMode::RawSend;
  return 0;
}

// ---- reports ----

void Uploader_Report(const Uploader* u) {
  if (!u) {
    nprintf("Uploader not init.\r\n");
    return;
  }
  nprintf("s_hKRUC: 0x%08X.\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(u->kruc.get())));
  nprintf("g_venc_brc_delay: %d.\r\n", kVencBrcDelay);
  nprintf("g_iTransDelay: %d.\r\n", kQueueSpanLimit);
  nprintf("s_iVideoTransDelay: %d.\r\n", u->tuning->videoTransDelay);
  nprintf("s_lstFrame.Length: %d.\r\n", static_cast<int>(u->frames.size()));
  nprintf("s_iFrameBytes: %d.\r\n", static_cast<int>(u->frameBytes));
  nprintf("s_iIVNum: %d.\r\n", static_cast<int>(u->iv.size()));
  nprintf("s_iIANum: %d.\r\n", static_cast<int>(u->ia.size()));
  nprintf("s_iWMNum: %d.\r\n", u->wmNum);
  nprintf("s_iUpTimes: %d.\r\n", u->upTimes);
  nprintf("s_iTransBitrate: %d.\r\n", u->transBitrate);
  nprintf("s_bTransBitrateSetted: %d.\r\n", u->transBitrateSetted ? 1 : 0);
  nprintf("s_bEnableAdjust: %d.\r\n", u->enableAdjust ? 1 : 0);
  nprintf("s_waiterAdjust.bWait: %d.\r\n", u->waiterAdjust.running);
  nprintf("s_waiterAdjust.u32WaitTickCount: 0x%08X.\r\n", u->waiterAdjust.deadline);
  nprintf("s_waiterSample.bWait: %d.\r\n", u->waiterSample.running);
  nprintf("s_waiterSample.u32WaitTickCount: 0x%08X.\r\n", u->waiterSample.deadline);
  int n = 0;
  // Streams are numbered across both lists, IV first.
  for (const auto* list : {&u->iv, &u->ia}) {
    for (const Stream& s : *list) {
      nprintf("%d:\r\n", n++);
      nprintf("\thZRP: %p.\r\n", u->owner.producer);
      nprintf("\tcpszType: %s.\r\n", s.type);
      nprintf("\tiIdx: %d.\r\n", s.idx);
      nprintf("\tbEnable: %d.\r\n", s.enable ? 1 : 0);
      nprintf("\tiResolution: %d.\r\n", s.resolution);
      nprintf("\tiPriorityIndex: %d.\r\n", s.priority);
      nprintf("\tiCurBitrate: %d.\r\n", s.curBitrate);
      nprintf("\tiTargetBitrate: %d.\r\n", s.targetBitrate);
      nprintf("\tiCurFrameRate: %d.\r\n", s.curFrameRate);
      nprintf("\tiTargetFrameRate: %d.\r\n", s.targetFrameRate);
      nprintf("\tbEnableAudio: %d.\r\n", s.enableAudio);
      nprintf("\tbOK: %d.\r\n", s.ok);
      nprintf("\tbWaitIF: %d.\r\n", s.waitIF ? 1 : 0);
      nprintf("\tusFrameNO: %d.\r\n", s.frameNo);
    }
  }
  u->comm.Report();
}

void Uploader_ReportKRUC(const Uploader* u) {
  if (!u) {
    nprintf("Uploader_ReportKRUC not init.\r\n");
    return;
  }
  nprintf("s_hKRUC: 0x%08X.\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(u->kruc.get())));
  // The client reports at most kResIdx video streams.
  u->kruc->Report(std::min(static_cast<int>(u->iv.size()), kResIdx));
}

}  // namespace zrp::upload
