// Writing frames: the video stream made from its first frame, the wait for the first key
// frame, audio streams made from their first decoded frame, and the gap filling that keeps
// the streams aligned.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "avi/avi_format.h"
#include "avirecorder/avi_recorder.h"
#include "media/audio_frame.h"
#include "media/video_frame.h"
#include "recorder_state.h"

namespace avirecorder {
namespace {

namespace avi = platform::avi;

constexpr std::int64_t kMaxGapMs = 600000;  // larger gaps (and backward steps) count as 1 ms
constexpr std::uint8_t kFiller[4] = {0, 0, 0, 0};
// The answer for a frame that was dropped without a fault: nothing of it is in the file.
constexpr int kNotWritten = 1;

// Handler FOURCC by the head's codec value; 0 for a codec the recorder cannot store.
std::uint32_t video_fourcc(std::uint8_t codec) {
  if (media::is_h264_codec(codec)) return avi::fourcc("H264");
  if (codec == 6) return avi::fourcc("S265");
  if (codec == 7) return avi::fourcc("K265");
  return 0;
}

std::int64_t usable_gap(std::uint32_t later, std::uint32_t earlier) {
  const std::int64_t gap = static_cast<std::int32_t>(later - earlier);
  return gap > 0 && gap <= kMaxGapMs ? gap : 1;
}

// Makes the video stream from its first frame: 0 made, -3 refused, 1 the writer has no room.
int make_video_stream(AviRecorder* r, const media::VideoFrame& f) {
  const std::uint32_t handler = video_fourcc(f.video.codec);
  if (handler == 0 || f.video.frame_rate == 0) return -3;
  const std::uint32_t w = f.video.width, h = f.video.height;
  avi::StreamHeader sh;
  sh.type = avi::fourcc("vids");
  sh.handler = handler;
  sh.scale = 1;
  sh.rate = f.video.frame_rate;
  sh.suggested_buffer_size = w * h * 3;
  sh.frame_right = static_cast<std::int16_t>(w);
  sh.frame_bottom = static_cast<std::int16_t>(h);
  const auto format =
      avi::bitmap_info_header(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 24, handler, w * h * 3);
  const int stream = r->file.add_stream(sh, format, true);
  if (stream < 0) return 1;
  r->video.stream = stream;
  r->video.rate = f.video.frame_rate;
  r->video.width = f.video.width;
  r->video.height = f.video.height;
  return 0;
}

int make_audio_stream(AviRecorder* r, AudioTrack& a, std::uint32_t rate, std::uint32_t block) {
  avi::StreamHeader sh;
  sh.type = avi::fourcc("auds");
  sh.scale = 1;
  sh.rate = rate;
  sh.sample_size = 2;
  sh.suggested_buffer_size = block;
  const auto format = avi::wave_format_ex(1, 1, rate, rate * 2, 2, 16);
  const int stream = r->file.add_stream(sh, format, false);
  if (stream < 0) return 1;
  a.stream = stream;
  a.rate = rate;
  a.block = block;
  a.silence.assign(block, 0);
  return 0;
}

int write_video(AviRecorder* r, std::span<const std::uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(recorder_lock());
  if (r->audio_only) return -1;
  media::VideoFrame f;
  if (media::read_video_frame(bytes, f) != 0) return -3;
  // Frames of other producers never reach the file, whether or not the stream exists.
  if (f.video.producer_id != 1) return -3;
  VideoTrack& v = r->video;
  if (v.stream < 0) {
    // The stream takes its format from the first key frame: the frames before it are never
    // written, so a size they carry is not the recording's.
    if (!f.media.key) return -3;
    const int made = make_video_stream(r, f);
    if (made < 0) return made;
    if (made > 0) return kNotWritten;  // no room for the stream
  }
  if (f.video.frame_rate != v.rate || f.video.width != v.width || f.video.height != v.height) return -2;

  if (!v.started && !f.media.key) return -3;
  const std::int64_t gap = v.started ? usable_gap(f.media.timestamp, v.last_ts) : 1;
  // Samples this frame stands for at the stream's rate, rounded: all but one are fillers.
  const std::int64_t n = (500 / v.rate + gap) * v.rate / 1000;
  std::vector<std::size_t> sizes(static_cast<std::size_t>(std::max<std::int64_t>(n - 1, 0)), sizeof kFiller);
  sizes.push_back(f.picture.size());
  if (!r->file.fits(sizes)) return -4;  // nothing of the frame is written at the limit
  if (!v.started) {
    v.started = true;
    v.first_ts = f.media.timestamp;
  }
  v.last_ts = f.media.timestamp;
  for (std::int64_t i = 1; i < n; ++i)
    if (const int rc = r->file.write(v.stream, kFiller, 0); rc != 0) return rc;
  return r->file.write(v.stream, f.picture, f.media.key ? avi::kKeyFrameFlag : 0);
}

int write_audio(AviRecorder* r, int which, std::span<const std::uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(recorder_lock());
  // Before the first key frame audio has no place in the timeline yet: it is dropped, and
  // the caller is told so.
  if (!r->audio_only && !r->video.started) return kNotWritten;
  AudioTrack& a = r->audio[which];
  short* pcm = nullptr;
  const int n = AviRecorder_DecodeAudio(a.decoder, bytes.data(), static_cast<int>(bytes.size()), &pcm);
  if (n <= 0) return -3;
  media::AudioFrameReader reader;
  if (reader.open(bytes) != 0) return -3;
  const std::uint32_t rate = std::uint32_t{reader.head().rate_div100} * 100;
  const std::uint32_t bits = reader.head().bits_per_sample;
  if (rate == 0 || bits == 0) return -3;
  const auto block = static_cast<std::uint32_t>(n);
  if (a.stream < 0) {
    if (make_audio_stream(r, a, rate, block) != 0) return kNotWritten;  // no room for the stream
  }
  if (block != a.block || rate != a.rate) return -2;

  const std::uint32_t ts = reader.media_head().timestamp;
  std::int64_t gap;
  std::uint32_t duration = a.duration_ms;
  if (!a.started) {
    const AudioTrack& other = r->audio[1 - which];
    if (!r->audio_only)
      gap = usable_gap(ts, r->video.first_ts);
    else
      gap = other.started ? usable_gap(ts, other.first_ts) : 1;
    duration = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{block} * 8000 / bits / rate));
  } else {
    gap = usable_gap(ts, a.last_ts);
  }
  // Blocks this frame stands for, rounded: all but the last are silence. A later frame
  // stands for the time since the previous one (which holds one block of its own); the
  // first stands for the time since its origin and its own block, so that it is heard at
  // its timestamp.
  const std::int64_t blocks =
      a.started ? (gap + duration / 2) / duration : (gap > 1 ? (gap + duration / 2) / duration : 0) + 1;
  const std::vector<std::size_t> sizes(static_cast<std::size_t>(std::max<std::int64_t>(blocks, 1)), block);
  if (!r->file.fits(sizes)) return -4;  // nothing of the frame is written at the limit
  if (!a.started) {
    a.started = true;
    a.first_ts = ts;
    a.duration_ms = duration;
  }
  a.last_ts = ts;
  for (std::int64_t i = 1; i < blocks; ++i)
    if (const int rc = r->file.write(a.stream, a.silence, avi::kKeyFrameFlag); rc != 0) return rc;
  return r->file.write(a.stream, {reinterpret_cast<const std::uint8_t*>(pcm), block}, avi::kKeyFrameFlag);
}

std::span<const std::uint8_t> as_bytes(const void* frame, int length) {
  if (!frame || length <= 0) return {};
  return {static_cast<const std::uint8_t*>(frame), static_cast<std::size_t>(length)};
}

}  // namespace
}  // namespace avirecorder

extern "C" {

int AviRecorder_WriteVideo(AviRecorder* rec, const void* frame, int length) {
  if (!rec) return -3;
  return avirecorder::write_video(rec, avirecorder::as_bytes(frame, length));
}

int AviRecorder_WriteAudio(AviRecorder* rec, const void* frame, int length) {
  if (!rec) return -3;
  return avirecorder::write_audio(rec, 0, avirecorder::as_bytes(frame, length));
}

int AviRecorder_WriteCallAudio(AviRecorder* rec, const void* frame, int length) {
  if (!rec) return -3;
  return avirecorder::write_audio(rec, 1, avirecorder::as_bytes(frame, length));
}

int AviRecorder_IsEmpty(AviRecorder* rec) {
  if (!rec) return 1;
  std::lock_guard<std::mutex> hold(avirecorder::recorder_lock());
  return rec->video.started || rec->audio[0].started || rec->audio[1].started ? 0 : 1;
}

}  // extern "C"
