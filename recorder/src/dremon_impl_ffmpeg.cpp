#include "dremon_impl_ffmpeg.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "media/audio_frame.h"
#include "media/video_frame.h"
#include "mp4/parameter_sets.h"
#include "settings.h"

int decodeAudioFrame(AudioFrameDecoder* decoder, const std::uint8_t* frame, int length, const std::int16_t** pcm,
                     int* bytes) {
  short* out = nullptr;
  const int n = AudioFrameDecoder_Decode(decoder, frame, length, 0, &out);
  if (n <= 0) return 1;
  *pcm = out;
  *bytes = n;
  return 0;
}

namespace {

// Room for one H.264 parameter set; real ones take a few dozen bytes.
constexpr std::size_t kParameterSetRoom = 4096;

// Parameter sets of a key frame's payload, for the video stream's extradata.
std::vector<std::uint8_t> parameter_sets(const std::uint8_t* frame, std::size_t length, bool hevc) {
  const std::size_t start = media::kVideoHeadTotal;
  if (hevc) return dremon::findHevcParameterSets(frame, start, length).value_or(std::vector<std::uint8_t>{});
  std::vector<std::uint8_t> out;
  for (const int type : {7, 8}) {  // sequence, then picture parameter set
    std::vector<std::uint8_t> one(kParameterSetRoom);
    int n = static_cast<int>(one.size());
    if (dremon::findH264ParameterSet(frame, start, length, type, one.data(), &n) == 0)
      out.insert(out.end(), one.begin(), one.begin() + n);
  }
  return out;
}

}  // namespace

DremonImpl_ffmpeg::~DremonImpl_ffmpeg() { close(); }

void DremonImpl_ffmpeg::freeDecoders() {
  for (auto*& d : decoders_) {
    AudioFrameDecoder_Delete(d);
    d = nullptr;
  }
}

int DremonImpl_ffmpeg::open(const char* path) {
  path_ = path;
  freeDecoders();
  for (auto*& d : decoders_) {
    d = AudioFrameDecoder_Create();
    if (!d) {
      freeDecoders();
      return -1;
    }
  }
  waitingForKeyFrame_ = true;
  return 0;
}

int DremonImpl_ffmpeg::close() {
  freeDecoders();
  if (muxer_) finishedBytes_ += dremon::muxerHeld(*muxer_).file_bytes;
  return dremon::closeMuxer(muxer_);
}

DremonImpl::Held DremonImpl_ffmpeg::held() const {
  Held h{finishedBytes_, 0};
  if (muxer_) {
    const dremon::MuxerHeld m = dremon::muxerHeld(*muxer_);
    h.file_bytes += m.file_bytes;
    h.index_bytes = m.index_bytes;
  }
  return h;
}

int DremonImpl_ffmpeg::setPrivateData(const char* text) {
  privateData_.assign(text ? text : "", text ? strnlen(text, 1023) : 0);
  return 0;
}

int DremonImpl_ffmpeg::startFile(const std::uint8_t* frame, int length) {
  media::VideoFrame f;
  media::read_video_frame({frame, static_cast<std::size_t>(length)}, f);
  width_ = f.video.width;
  height_ = f.video.height;
  if (f.video.producer_id != 1) {
    // Said once per writer: a stream of another producer's key frames would otherwise print a
    // line for each of them.
    if (!toldForeignProducer_ || dremon::verbose()) {
      toldForeignProducer_ = true;
      std::printf("DremonImpl_ffmpeg::pumpVideoFrame CreateVideoStream invalid pid=%d.\r\n", f.video.producer_id);
      std::fflush(stdout);
    }
    return -3;
  }
  hevc_ = media::is_h265_codec(f.video.codec);
  const std::vector<std::uint8_t> sets = parameter_sets(frame, static_cast<std::size_t>(length), hevc_);
  dremon::VideoParams v;
  v.hevc = hevc_;
  v.width = width_;
  v.height = height_;
  v.parameter_sets = sets;
  v.profile_level = hevc_ ? dremon::hevc_profile_level(sets) : dremon::h264_profile_level(sets);
  const auto name = createFilePath(path_);
  if (!name) {
    std::printf("DremonImpl_ffmpeg::pumpVideoFrame: the next file name does not fit.\n");
    std::fflush(stdout);
    return -1;
  }
  // The message of a failure is printed by openMuxer; the next key frame tries the next name.
  if (dremon::openMuxer(*name, v, muxer_) != 0) return -1;
  waitingForKeyFrame_ = false;
  return 0;
}

int DremonImpl_ffmpeg::pumpVideoFrame(const std::uint8_t* frame, int length) {
  media::VideoFrame f;
  if (!frame || length < 0 || media::read_video_frame({frame, static_cast<std::size_t>(length)}, f) != 0) return -1;
  if (dremon::verbose()) {
    std::printf("DremonImpl_ffmpeg::pumpVideoFrame width:%d , height:%d \n", f.video.width, f.video.height);
    std::fflush(stdout);
  }
  split_.observe(f.media.seconds);
  if (waitingForKeyFrame_ && !f.media.key) return 1;
  if (waitingForKeyFrame_ && !muxer_) {
    if (const int rc = startFile(frame, length); rc != 0) return rc;
  }
  const bool same_size = f.video.width == width_ && f.video.height == height_;
  // A frame of another size that is no key frame cannot begin the next file: it is dropped
  // and the file goes on (its audio too) until the new size's key frame.
  if (!same_size && !f.media.key) return 1;
  // Past the split length the file goes on until a key frame, which begins the next file:
  // every frame lands in one file or the next.
  if (same_size && (!f.media.key || !split_.due(f.media.seconds))) {
    dremon::MuxedFrame m;
    m.data = f.picture;
    m.timestamp = f.media.timestamp;
    m.kind = dremon::MediaKind::Video;
    m.key = f.media.key != 0;
    return dremon::writeMuxedFrame(*muxer_, m);
  }
  // Split at this key frame: finish this file, open again (the next name) and pump the
  // frame once more, which begins the new file. A file that could not be finished is
  // reported by this call, after the frame went on into the next file.
  split_.restart(0);
  const std::string path = path_;
  const int finished = close();
  if (open(path.c_str()) != 0) return -47;
  const int rc = pumpVideoFrame(frame, length);
  return finished != 0 ? finished : rc;
}

int DremonImpl_ffmpeg::pumpAudio(int source, const std::uint8_t* frame, int length) {
  if (!frame || length <= 0 || !media::audio_frame_is_whole({frame, static_cast<std::size_t>(length)})) return -1;
  if (!muxer_) return source == 0 ? -9 : -1;
  const std::int16_t* pcm = nullptr;
  int bytes = 0;
  if (decodeAudioFrame(decoders_[source], frame, length, &pcm, &bytes) != 0) return 1;
  media::AudioFrameReader reader;
  reader.open({frame, static_cast<std::size_t>(length)});
  dremon::MuxedFrame m;
  m.data = {reinterpret_cast<const std::uint8_t*>(pcm), static_cast<std::size_t>(bytes)};
  m.timestamp = reader.media_head().timestamp;
  m.kind = dremon::MediaKind::Audio;
  m.source = source;
  m.rate = reader.head().rate_div100 * 100;
  m.channels = reader.codec() == static_cast<std::uint8_t>(media::AudioCodecType::PCM) && reader.head().channels
                   ? reader.head().channels
                   : 1;
  if (m.rate <= 0) return -1;
  return dremon::writeMuxedFrame(*muxer_, m);
}
