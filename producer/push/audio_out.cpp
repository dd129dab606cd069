// Audio to the platform: packing encoded frames, and the audio send step that hands each
// packet to the video input's channel (or the uploader), the audio input's channel, and for
// index 0 the audio output and the talk channels (through the voice detector when it is on).
#include <cstring>

#include "media/audio_frame.h"
#include "push.h"
#include "yst/ystlog.h"

namespace zrp::push {
namespace {

// 0 or 1 counts as taken; anything else is a failure of the channel.
bool sent(int r) { return r == 0 || r == 1; }

void clearAudioStarted(Instance* in, int idx) {
  if (idx == 0) {
    in->audioStarted = false;
  } else if (Resource* iv = findResource(in, "IV", idx)) {
    iv->audioStarted = false;
  }
}

// The frame with its key-frame flag 0, as the IV channel and the uploader carry audio: the
// data channel copies the flag into its packet headers, where it marks video key frames.
std::span<const uint8_t> withoutKeyFlag(Instance* in, std::span<const uint8_t> frame) {
  std::span<uint8_t> copy = copyToScratch(in, frame);
  if (copy.size() > media::kKeyFlagOffset) copy[media::kKeyFlagOffset] = 0;
  return copy;
}

int sendOn(hWBT h, std::span<const uint8_t> frame, uint16_t frameNo) {
  return WBT_SendFrame(h, frame.data(), static_cast<int>(frame.size()), kFrameAudio, frameNo);
}

// Step 3: the audio output and the talk channels of index 0. Returns true when a talk
// channel is connected (the step then answers 0 whatever else happened).
bool sendIndexZero(Instance* in, std::span<const uint8_t> frame, int& r) {
  if (Resource* oa = findResource(in, "OA", 0); oa && oa->chan.wbt && oa->chan.ok) {
    const int s = sendOn(oa->chan.wbt.get(), frame, oa->chan.frameNo);
    if (!sent(s)) {
      xprintf("ZRP_WriteAudioFrameWithHead OA WBT_SendFrame failed: %d.\r\n", s);
      oa->chan.close();
    } else {
      ++oa->chan.frameNo;
      r = 0;
    }
  }
  bool send = true;
  std::span<const uint8_t> out = frame;
  if (in->enableVoiceDetect) {
    const uint8_t* prev = nullptr;
    int prevLength = 0;
    send = voice::VoiceDetect_PumpFrame(in->media.detector.get(), frame.data(), static_cast<int>(frame.size()), &prev,
                                        &prevLength) == 0;
    if (send) out = {prev, static_cast<size_t>(prevLength)};
  }
  TalkSlot* slot = nullptr;
  bool speak = false;
  if (in->media.talk.usable()) {
    slot = &in->media.talk;
    speak = in->talkSpeak != 0;
  } else if (in->media.teamTalk.usable()) {
    slot = &in->media.teamTalk;
    speak = in->teamSpeak != 0;
  }
  if (!slot) return false;
  if (send && speak) {
    const int s = sendOn(slot->wbt.get(), out, slot->frameNo);
    if (!sent(s)) {
      xprintf("ZRP_WriteAudioFrameWithHead %s WBT_SendFrame failed: %d.\r\n",
              slot == &in->media.talk ? "Talk" : "TeamTalk", s);
      slot->failed = s;  // closed by the next run step, which tells the application
    } else {
      ++slot->frameNo;
    }
  }
  return true;
}

}  // namespace

std::span<uint8_t> copyToScratch(Instance* in, std::span<const uint8_t> frame) {
  std::vector<uint8_t>& s = in->media.scratch;
  if (s.size() < frame.size()) s.resize(frame.size());
  if (!frame.empty()) std::memcpy(s.data(), frame.data(), frame.size());
  return {s.data(), frame.size()};
}

int audioSendStep(Instance* in, int idx, std::span<const uint8_t> frame) {
  ++in->media.writeAudioFrame;
  int r = -10;
  if (Resource* iv = findResource(in, "IV", idx); !iv) {
    xlprintf("write_audio", "ZRP_WriteAudioFrameWithHead ZRP_FindRes failed.\r\n");
  } else if (in->vaTransMode == VATrans::Wired) {
    ResChannel& c = iv->chan;
    if (c.wbt && c.ok) {
      if (iv->enableAudio) {
        const int s = sendOn(c.wbt.get(), withoutKeyFlag(in, frame), c.frameNoAudio);
        if (!sent(s)) {
          xprintf("ZRP_WriteAudioFrameWithHead IV WBT_SendFrame failed: %d.\r\n", s);
          c.close();
        } else {
          ++c.frameNoAudio;
        }
      }
      r = 0;
    }
  } else {
    const int s = uploadAudio(in, idx, withoutKeyFlag(in, frame), iv->chan.frameNoAudio);
    if (sent(s)) {
      ++iv->chan.frameNoAudio;
      r = 0;
    }
  }
  if (Resource* ia = findResource(in, "IA", idx); !ia) {
    xlprintf("write_audio", "ZRP_WriteAudioFrameWithHead ZRP_FindRes failed.\r\n");
  } else if (ia->chan.wbt && ia->chan.ok) {
    const int s = sendOn(ia->chan.wbt.get(), frame, ia->chan.frameNo);
    if (!sent(s)) {
      xprintf("ZRP_WriteAudioFrameWithHead IA WBT_SendFrame failed: %d.\r\n", s);  // the channel stays
    } else {
      ++ia->chan.frameNo;
      r = 0;
    }
  }
  if (idx == 0 && sendIndexZero(in, frame, r)) return 0;
  if (r == 0) return 0;
  xlprintf("write_audio", "ZRP_WriteAudioFrame disconnected.\r\n");
  clearAudioStarted(in, idx);
  return r;
}

}  // namespace zrp::push

using namespace zrp;
using namespace zrp::push;

extern "C" {

int ZRP_WriteAudioFrame2(hZRP h, int resIdx, const unsigned char* frame, int len, int codec, unsigned int timestamp,
                         int volume, int sampleRate) {
  if (!h) {
    xprintf("ZRP_WriteAudioFrame2 invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  ++h->media.writeAudioFrame;
  xlprintf("write_audio", "ZRP_WriteAudioFrame2: idx=%d, len=%d, alg=%d, ts=%u, volume=%d, rate=%d.\r\n", resIdx, len,
           codec, timestamp, volume, sampleRate);
  if (!frame || len <= 0) return -2;
  EncodedAudio in{{frame, static_cast<size_t>(len)}, codec, timestamp, volume, sampleRate, media::wall_clock_seconds()};
  return h->media.packers[resIdx].add(
      in, [&](std::span<const uint8_t> packet) { return audioSendStep(h, resIdx, packet); });
}

int ZRP_WriteAudioFrame(hZRP h, int resIdx, const unsigned char* frame, int len, int codec, unsigned int timestamp,
                        int volume) {
  return ZRP_WriteAudioFrame2(h, resIdx, frame, len, codec, timestamp, volume, 8000);
}

int ZRP_WriteAudioFrameWithHead(hZRP h, int resIdx, const unsigned char* frame, int len) {
  if (!h) {
    xprintf("ZRP_WriteAudioFrameWithHead invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xlprintf("write_audio", "ZRP_WriteAudioFrameWithHead: idx=%d, len=%d.\r\n", resIdx, len);
  if (!frame || len < static_cast<int>(media::kMediaFrameHeadSize)) return -2;
  return audioSendStep(h, resIdx, {frame, static_cast<size_t>(len)});
}

}  // extern "C"
