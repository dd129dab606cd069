#pragma once
// The producer's media state: the push channel of each resource, the call, talk and
// team-talk channels, audio packing, talk reading, the GPS sender and the voice detector.
// Held by the instance and guarded by its lock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_packer.h"
#include "media/gps_frame.h"
#include "subframe_reader.h"
#include "voice/voice_detect.h"
#include "wbt_handle.h"

namespace zrp::push {

// The data channel of one resource (push mode, Wired): hWBT, bWBTOK, usFrameNO and
// usFrameNOAudio; iWidth and iHeight of the last picture given to the uploader.
struct ResChannel {
  WbtHandle wbt;
  bool ok = false;
  uint16_t frameNo = 0;
  uint16_t frameNoAudio = 0;
  int width = 0;
  int height = 0;
  void close() {
    wbt.reset();
    ok = false;
  }
};

enum class TalkKind { Call, Talk, TeamTalk };

// A call, talk or team-talk channel.
struct TalkSlot {
  WbtHandle wbt;
  bool ok = false;
  uint16_t frameNo = 0;
  // The error of a talk or team-talk channel that failed in a read or an audio send: the
  // next run step closes it and calls the disconnect callback, as for a failed step.
  int failed = 0;
  // Counts the channels made in this slot, so that a start waiting without the lock knows
  // whether the channel it made is still the one here.
  uint32_t made = 0;
  // Why the last channel went, when it failed on its own (0 when it was stopped).
  int closedWith = 0;
  uint32_t closedMade = 0;
  bool usable() const { return wbt && ok && failed == 0; }
  void close(int why = 0) {
    wbt.reset();
    ok = false;
    failed = 0;
    closedWith = why;
    closedMade = made;
  }
};

// Leaves new elements uninitialised: the video buffer is written before it is read, and
// zeroing its 1 MiB would touch every page of it at the first picture, where a picture
// touches only the pages it fills.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using VideoBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct VoiceDetectDeleter {
  void operator()(voice::VoiceDetect* vd) const { voice::VoiceDetect_Fini(vd); }
};

struct MediaState {
  TalkSlot call, talk, teamTalk;
  std::string teamTalkToken;  // at most 127 characters
  bool readAudioStarted = false;

  std::map<int, AudioPacker> packers;  // by resource index
  SubFrameReader reader;               // binReadAudioBuffer, u16AlgFrmNum, u16BlockAlign
  VideoBuffer videoBuffer;             // binBuffer, made at the first video write
  std::vector<uint8_t> scratch;        // frames sent with bytes changed; the caller's stay as they are

  std::optional<media::GpsSender> gps;  // made at the first GPS write
  std::unique_ptr<voice::VoiceDetect, VoiceDetectDeleter> detector;

  unsigned writeVideoFrame = 0, writeAudioFrame = 0, writeGPSFrame = 0, readAudioFrame = 0;
};

}  // namespace zrp::push
