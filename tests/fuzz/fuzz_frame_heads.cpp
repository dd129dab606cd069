// The frame-head readers over a frame as a channel delivers it: the media head, the video
// frame (head and Annex-B picture, then through the FLV muxer as a live play takes it),
// the audio frame (heads, sub-frames or items, voice frames inside them) and the GPS frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "flv/flv_muxer.h"
#include "media/audio_frame.h"
#include "media/gps_frame.h"
#include "media/media_frame_head.h"
#include "media/video_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> frame(data, size);

  media::read_media_frame_head(frame);

  media::VideoFrame video;
  media::read_video_frame(frame, video);
  // Twice: the first frame may start the stream, the second follows it (a parameter change).
  auto muxer = gw::FlvMuxer::create();
  std::vector<std::uint8_t> out(64 * 1024);
  for (int round = 0; round < 2; ++round) {
    muxer->write_frame(gw::FlvMuxer::kVideoFrame, data, size);
    for (;;) {
      std::size_t n = out.size();
      const int r = muxer->read(out.data(), n);
      if (r == -2) {
        out.resize(n);
        continue;
      }
      if (r != 0) break;
    }
  }
  muxer->header_bytes();

  media::AudioFrameReader audio;
  if (audio.open(frame) == 0) {
    audio.codec_info();
    audio.silence_marker();
    media::AudioSubFrame sub;
    while (audio.next(sub)) {
      media::VoiceFrameHead voice;
      media::read_voice_frame(sub.payload, &voice);
    }
  }
  media::count_audio_items(frame);
  media::audio_frame_is_whole(frame);

  media::MediaFrameHead head;
  media::GPSFrameHead gps;
  media::read_gps_frame(frame, head, gps);
  if (size > 12) media::read_gps_payload(frame.subspan(12), gps);
  return 0;
}
