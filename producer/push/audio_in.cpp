// Talk audio from the platform: whole media audio frames (WithHead forms) or their encoded
// sub-frames, read from the call, talk or team-talk channel, and echoed on the audio output.
#include <cstring>

#include "media/bytes.h"
#include "media/media_frame_head.h"
#include "push.h"
#include "yst/ystlog.h"

namespace zrp::push {
namespace {

struct Received {
  int length = 0;
  int type = 0;
  uint16_t number = 0;
};

// One frame of a channel into buf: 0 with the frame, 1 nothing, 2 a frame larger than
// len (dropped, the channel goes on), 3 end of stream, or the channel's error: the call
// channel is closed, a talk channel left to the next run step (which tells the
// application).
int readFrom(MediaState& m, TalkSlot& s, const char* name, uint8_t* buf, int len, Received& out) {
  int length = len;
  int type = 0;
  int key = 0;
  uint16_t number = 0;
  const int r = WBT_RecvFrame(s.wbt.get(), buf, &length, &type, &key, &number);
  if (r < 0) {
    xprintf("ZRP_ReadAudioFrameWithHead %s WBT_RecvFrame failed: %d.\r\n", name, r);
    if (&s == &m.call)
      s.close(r);
    else
      s.failed = r;
    return r;
  }
  if (r == 2) {
    // A frame the caller cannot take would hold the channel for good: it goes.
    xprintf("ZRP_ReadAudioFrameWithHead %s frame of %d bytes over %d: dropped.\r\n", name, length, len);
    WBT_DropRecvFrame(s.wbt.get());
    return 2;
  }
  out = {length, type, number};
  return r;
}

// Reads and discards one frame of a channel that is not the one listened to.
void discard(MediaState& m, TalkSlot& s, const char* name, uint8_t* buf, int len) {
  if (!s.usable()) return;
  Received ignored;
  readFrom(m, s, name, buf, len, ignored);
}

// Sends the received frame back on the audio output as type 9, with the caller's
// timestamp in its MediaFrameHead.
void echo(Instance* in, std::span<const uint8_t> frame, uint32_t ts, uint16_t number) {
  Resource* oa = findResource(in, "OA", 0);
  if (!oa || !oa->chan.wbt || !oa->chan.ok || frame.size() < media::kMediaFrameHeadSize) return;
  std::span<uint8_t> copy = copyToScratch(in, frame);
  media::bytes::put_le32(copy.data() + 4, ts);
  const int s = WBT_SendFrame(oa->chan.wbt.get(), copy.data(), static_cast<int>(copy.size()), kFrameEcho, number);
  if (s != 0 && s != 1) xprintf("ZRP_ReadAudioFrameWithHead echo WBT_SendFrame failed: %d.\r\n", s);
}

int readWithHead(Instance* in, uint8_t* buf, int len, uint32_t ts, uint16_t* frameNo) {
  ++in->media.readAudioFrame;
  MediaState& m = in->media;
  Received got;
  int r;
  bool counts = true;
  if (m.call.usable()) {
    discard(m, m.talk, "Talk", buf, len);
    discard(m, m.teamTalk, "TeamTalk", buf, len);
    r = readFrom(m, m.call, "Call", buf, len, got);
  } else if (m.talk.usable()) {
    discard(m, m.teamTalk, "TeamTalk", buf, len);
    r = readFrom(m, m.talk, "Talk", buf, len, got);
    counts = in->talkPlay != 0;
  } else if (m.teamTalk.usable()) {
    r = readFrom(m, m.teamTalk, "TeamTalk", buf, len, got);
    counts = in->teamPlay != 0;
  } else {
    xlprintf("read_audio", "ZRP_ReadAudioFrameWithHead disconnected.\r\n");
    m.readAudioStarted = false;
    return -10;
  }
  if (r == 2) return -3;
  if (r != 0) {
    if (r != 1) xlprintf("read_audio", "ZRP_ReadAudioFrameWithHead WBT_RecvFrame: %d.\r\n", r);
    return 0;
  }
  if (!counts) return 0;
  if (got.type != kFrameAudio) {
    xprintf("ZRP_ReadAudioFrameWithHead invalid type: %d.\r\n", got.type);
    return 0;
  }
  echo(in, {buf, static_cast<size_t>(got.length)}, ts, got.number);
  if (frameNo) *frameNo = got.number;
  return got.length;
}

int readSubFrame(Instance* in, uint8_t* buf, int len, int* codec, uint32_t ts, uint16_t* frameNo) {
  SubFrameReader& rd = in->media.reader;
  if (rd.empty()) {
    uint16_t number = 0;
    const int n = readWithHead(in, rd.buffer(), kReadBufferSize, ts, &number);
    if (n < 1) return n;
    switch (rd.open(n, number)) {
      case SubFrameReader::kOpened:
        break;
      case SubFrameReader::kVariable:
        return 0;
      case SubFrameReader::kProducer:
        xprintf("ZRP_ReadAudioFrame invalid producer: %d.\r\n", rd.producer());
        return 0;
      case SubFrameReader::kBadHeads:
        xprintf("ZRP_ReadAudioFrame too short.\r\n");
        return -3;
    }
  }
  if (len < rd.payloadSize()) {
    xprintf("ZRP_ReadAudioFrame overflow: %d < %d.\r\n", len, rd.payloadSize());
    return -3;
  }
  return rd.next(buf, len, codec, frameNo);
}

template <class F>
int guarded(hZRP h, const char* name, uint8_t* buf, int len, F&& f) {
  if (!h) {
    xprintf("%s invalid handle.\r\n", name);
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  if (!buf || len < 0) return -2;
  return f();
}

}  // namespace

}  // namespace zrp::push

using namespace zrp;
using namespace zrp::push;

extern "C" {

int ZRP_ReadAudioFrameWithHead(hZRP h, unsigned char* buf, int len) {
  return guarded(h, "ZRP_ReadAudioFrameWithHead", buf, len, [&] { return readWithHead(h, buf, len, 0, nullptr); });
}
int ZRP_ReadAudioFrameWithHeadTS(hZRP h, unsigned char* buf, int len, unsigned int timestamp) {
  return guarded(h, "ZRP_ReadAudioFrameWithHeadTS", buf, len,
                 [&] { return readWithHead(h, buf, len, timestamp, nullptr); });
}
int ZRP_ReadAudioFrameWithHeadNO(hZRP h, unsigned char* buf, int len, unsigned short* frameNo) {
  return guarded(h, "ZRP_ReadAudioFrameWithHeadNO", buf, len, [&] { return readWithHead(h, buf, len, 0, frameNo); });
}
int ZRP_ReadAudioFrameWithHeadTSNO(hZRP h, unsigned char* buf, int len, unsigned int timestamp,
                                   unsigned short* frameNo) {
  return guarded(h, "ZRP_ReadAudioFrameWithHeadTSNO", buf, len,
                 [&] { return readWithHead(h, buf, len, timestamp, frameNo); });
}
int ZRP_ReadAudioFrame(hZRP h, unsigned char* buf, int len, int* codec) {
  return guarded(h, "ZRP_ReadAudioFrame", buf, len, [&] { return readSubFrame(h, buf, len, codec, 0, nullptr); });
}
int ZRP_ReadAudioFrameWithTS(hZRP h, unsigned char* buf, int len, int* codec, unsigned int timestamp) {
  return guarded(h, "ZRP_ReadAudioFrameWithTS", buf, len,
                 [&] { return readSubFrame(h, buf, len, codec, timestamp, nullptr); });
}
int ZRP_ReadAudioFrameWithNO(hZRP h, unsigned char* buf, int len, int* codec, unsigned short* frameNo) {
  return guarded(h, "ZRP_ReadAudioFrameWithNO", buf, len, [&] { return readSubFrame(h, buf, len, codec, 0, frameNo); });
}
int ZRP_ReadAudioFrameWithTSNO(hZRP h, unsigned char* buf, int len, int* codec, unsigned int timestamp,
                               unsigned short* frameNo) {
  return guarded(h, "ZRP_ReadAudioFrameWithTSNO", buf, len,
                 [&] { return readSubFrame(h, buf, len, codec, timestamp, frameNo); });
}

}  // extern "C"
