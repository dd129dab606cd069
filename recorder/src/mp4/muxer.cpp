#include "mp4/muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "audiocodec/ffmpeg_log.h"
#include "mp4/audio_encoder.h"
#include "mp4/audio_mixer.h"
#include "safe_file.h"
#include "settings.h"

namespace dremon {

struct MuxerState {
  AVFormatContext* oc = nullptr;
  AVIOContext* io = nullptr;
  int fd = -1;
  AVCodecContext* enc = nullptr;                // the track's: a channel pair
  AVCodecContext* single_enc = nullptr;         // one channel, while both sides are the same
  std::unique_ptr<AudioEncoderThread> encoder;  // before the encoders go, the thread that uses them stops
  AVPacket* packet = nullptr;
  int video_index = -1;
  int audio_index = -1;
  bool header_written = false;
  bool started = false;        // the first video packet is written
  std::uint32_t first_ts = 0;  // ms of that packet
  std::int64_t last_video_pts = INT64_MIN;
  std::unique_ptr<AudioMixer> mixer;
  std::string path;
  std::uint64_t packets[2] = {0, 0};  // written into the file: video, audio
};

namespace {

constexpr int kIoBufferSize = 256 * 1024;

// The encoder's own default (128 kbit/s) is more than AAC can spend on two channels at
// 8000 Hz, so libavcodec clamps it with a warning on every file. At 32 kbit/s it would cut
// the band at 3.2 kHz; the whole band up to 4 kHz is kept, as the A-law source has it. The
// fast coder gives a tone and speech about the SNR of the default two-loop search at the
// clamped rate (see bench/recorder) for a tenth of its CPU.
constexpr std::int64_t kAudioBitRate = 32000;
constexpr const char* kAudioCoder = "fast";
// Blocks the encoder thread may be behind before the pumping thread waits for it: 4 s of
// audio, 8 KB each, enough to ride out either thread's pauses.
constexpr int kEncoderDepth = 32;

int io_write(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, buf + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR(EIO);
    done += static_cast<int>(n);
  }
  return done;
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

void print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void print_write_error(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  std::printf("av_interleaved_write_frame %s\n", text);
  std::fflush(stdout);
}

void free_state(MuxerState* m) {
  if (!m) return;
  av_packet_free(&m->packet);
  m->encoder.reset();
  avcodec_free_context(&m->enc);
  avcodec_free_context(&m->single_enc);
  if (m->oc) {
    m->oc->pb = nullptr;  // our own I/O, released below
    avformat_free_context(m->oc);
  }
  if (m->io) {
    av_freep(&m->io->buffer);
    avio_context_free(&m->io);
  }
  if (m->fd >= 0) ::close(m->fd);
  delete m;
}

int add_video_stream(MuxerState& m, const VideoParams& v) {
  AVStream* st = avformat_new_stream(m.oc, nullptr);
  if (!st) return -1;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = v.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  par->codec_tag = 0;
  if (!v.parameter_sets.empty()) {
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(v.parameter_sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return -1;
    std::memcpy(par->extradata, v.parameter_sets.data(), v.parameter_sets.size());
    par->extradata_size = static_cast<int>(v.parameter_sets.size());
  }
  par->format = AV_PIX_FMT_YUV420P;
  par->width = v.width;
  par->height = v.height;
  par->profile = v.profile_level.profile;
  par->level = v.profile_level.level;
  st->time_base = AVRational{1, 25};
  m.video_index = st->index;
  return 0;
}

// An AAC (or the container's other default) encoder of planar float at 8000 Hz: open, or null.
AVCodecContext* open_encoder(const AVCodec* codec, const AVChannelLayout& layout, bool global_header, bool single) {
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  if (!enc) return nullptr;
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = AudioMixer::kRate;
  av_channel_layout_copy(&enc->ch_layout, &layout);
  enc->time_base = AVRational{1, AudioMixer::kRate};
  enc->bit_rate = kAudioBitRate;
  enc->cutoff = AudioMixer::kRate / 2;
  if (global_header) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // An option the encoder does not know stays in the dictionary and is ignored.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", kAudioCoder, 0);
  if (single) {
    // Both act on each channel after mid/side, so the side would not follow the mid (aac_pair.h).
    av_dict_set(&options, "aac_pns", "0", 0);
    av_dict_set(&options, "aac_tns", "0", 0);
  }
  const int opened = avcodec_open2(enc, codec, &options);
  av_dict_free(&options);
  if (opened < 0) avcodec_free_context(&enc);
  return enc;
}

int add_audio_stream(MuxerState& m) {
  AVStream* st = avformat_new_stream(m.oc, nullptr);
  if (!st) {
    print("Failed to new output pOutAudio_stream!\n");
    return -104;
  }
  const AVCodec* codec = avcodec_find_encoder(m.oc->oformat->audio_codec);
  if (!codec) {
    print("Can not find encoder!\n");
    return -105;
  }
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO, mono = AV_CHANNEL_LAYOUT_MONO;
  m.enc = open_encoder(codec, stereo, m.oc->oformat->flags & AVFMT_GLOBALHEADER, false);
  if (!m.enc) {
    print("Failed to open encoder!\n");
    return -106;
  }
  // The stream takes our own encoder's parameters before the header is written.
  if (avcodec_parameters_from_context(st->codecpar, m.enc) < 0) {
    print("Failed to open encoder!\n");
    return -106;
  }
  st->time_base = m.enc->time_base;
  m.audio_index = st->index;
  // Only AAC frames are rewritten from one channel to a pair; without it the pair encodes all.
  if (codec->id == AV_CODEC_ID_AAC) {
    m.single_enc = open_encoder(codec, mono, false, true);
    if (m.single_enc && m.single_enc->frame_size != m.enc->frame_size) avcodec_free_context(&m.single_enc);
  }

  const int block = m.enc->frame_size > 0 ? m.enc->frame_size : 1024;
  m.mixer = std::make_unique<AudioMixer>(block);
  m.packet = av_packet_alloc();
  m.encoder = AudioEncoderThread::start(m.enc, m.single_enc, kEncoderDepth);
  if (!m.packet || !m.encoder) return -105;
  return 0;
}

// Writes one packet of the encoder into the file: 0, or -113.
int write_encoded(MuxerState& m, AVPacket* pkt) {
  pkt->stream_index = m.audio_index;
  av_packet_rescale_ts(pkt, m.enc->time_base, m.oc->streams[m.audio_index]->time_base);
  const int w = av_write_frame(m.oc, pkt);
  if (w < 0) {
    print_write_error(w);
    return -113;
  }
  ++m.packets[1];
  return 0;
}

int write_video(MuxerState& m, const MuxedFrame& f) {
  AVStream* st = m.oc->streams[m.video_index];
  const std::int64_t t = static_cast<std::int32_t>(f.timestamp - m.first_ts);  // ms since the first packet
  std::int64_t pts = av_rescale_q_rnd(t, AVRational{1, 1000}, st->time_base, AV_ROUND_ZERO);
  // Timestamps that stand still or step back would be refused by the muxer.
  if (m.last_video_pts != INT64_MIN && pts <= m.last_video_pts) pts = m.last_video_pts + 1;
  AVPacket* pkt = m.packet;
  av_packet_unref(pkt);
  pkt->data = const_cast<std::uint8_t*>(f.data.data());
  pkt->size = static_cast<int>(f.data.size());
  pkt->stream_index = m.video_index;
  pkt->pts = pkt->dts = pts;
  pkt->duration = m.last_video_pts != INT64_MIN ? pts - m.last_video_pts : 0;
  pkt->pos = -1;
  pkt->flags = f.key ? AV_PKT_FLAG_KEY : 0;
  m.last_video_pts = pts;
  // Written at once: the caller's bytes go straight into the file instead of being copied
  // for libavformat's interleaving queue. The pumps come in time order, so the file is
  // interleaved as they come, the audio behind its video by at most the mixer's hold.
  const int rc = av_write_frame(m.oc, pkt);
  if (rc < 0) {
    print_write_error(rc);
    return map_write_error(rc);
  }
  ++m.packets[0];
  return 0;
}

int write_audio(MuxerState& m, const MuxedFrame& f) {
  if (m.audio_index < 0) return 1;
  // Position of the first sample on the track, whose origin is the first video packet.
  const std::int64_t start =
      static_cast<std::int64_t>(static_cast<std::int32_t>(f.timestamp - m.first_ts)) * AudioMixer::kRate / 1000;
  const int frames = static_cast<int>(f.data.size() / 2 / static_cast<std::size_t>(f.channels));
  int result =
      m.mixer->add(f.source, reinterpret_cast<const std::int16_t*>(f.data.data()), frames, f.rate, f.channels, start);
  const auto write = [&m](AVPacket* pkt) { return write_encoded(m, pkt); };
  std::int64_t position = 0;
  for (;;) {
    // The mixer fills the encoder's next frame in place.
    float* left = m.encoder->plane(0);
    float* right = m.encoder->plane(1);
    if (!left || !right) return -112;
    if (!m.mixer->take(false, left, right, &position)) break;
    const int rc = m.encoder->submit(position, write);
    if (rc != 0) return rc;
  }
  return result;
}

// Everything still pending goes into the file: the mixer's last blocks, then the encoder's.
int drain_audio(MuxerState& m) {
  if (m.audio_index < 0 || !m.encoder) return 0;
  const auto write = [&m](AVPacket* pkt) { return write_encoded(m, pkt); };
  m.mixer->drain();
  std::int64_t position = 0;
  int result = 0;
  while (result == 0) {
    float* left = m.encoder->plane(0);
    float* right = m.encoder->plane(1);
    if (!left || !right) {
      result = -112;
      break;
    }
    if (!m.mixer->take(true, left, right, &position)) break;
    result = m.encoder->submit(position, write);
  }
  const int rc = m.encoder->finish(write);
  return result != 0 ? result : rc;
}

}  // namespace

void MuxerDeleter::operator()(MuxerState* m) const { free_state(m); }

MuxerHeld muxerHeld(const MuxerState& m) {
  MuxerHeld h;
  for (const std::uint64_t n : m.packets) {
    const std::uint64_t entries = (n + kMuxerEntryStep - 1) / kMuxerEntryStep * kMuxerEntryStep;
    h.index_bytes += entries * kMuxerEntryBytes;
  }
  const std::int64_t written = m.io ? avio_tell(m.io) : 0;
  h.file_bytes = static_cast<std::uint64_t>(written > 0 ? written : 0) + h.index_bytes;
  return h;
}

int map_write_error(int averror) {
  if (averror == AVERROR(ENOSPC)) return -5;
  if (averror == AVERROR(EINVAL)) return -3;
  return averror;
}

int openMuxer(const std::string& path, const VideoParams& video, Muxer& out) {
  audiocodec::route_ffmpeg_log();  // the muxer's and the encoder's lines stay off stderr
  Muxer m(new MuxerState);
  m->path = path;
  if (avformat_alloc_output_context2(&m->oc, nullptr, nullptr, path.c_str()) < 0 || !m->oc) {
    print("Could not create output context\n");
    return -101;
  }
  m->fd = create_file(path);
  std::uint8_t* buffer = m->fd >= 0 ? static_cast<std::uint8_t*>(av_malloc(kIoBufferSize)) : nullptr;
  if (buffer) {
    m->io = avio_alloc_context(buffer, kIoBufferSize, 1, &m->fd, nullptr, io_write, io_seek);
    if (!m->io) av_free(buffer);
  }
  if (!m->io) {
    print("Failed to open output file!\n");
    return -102;
  }
  m->oc->pb = m->io;
  m->oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  // By default the muxer marks a flush point after every packet, and an I/O context of our
  // own (no minimum packet size) writes its buffer out at each: one write() per frame. A
  // file is read only once it is closed, so the buffer fills before it goes out.
  m->oc->flush_packets = 0;
  if (add_video_stream(*m, video) != 0) {
    print("Failed allocating output stream\n");
    return -103;
  }
  if (const int rc = add_audio_stream(*m); rc != 0) return rc;
  if (avformat_write_header(m->oc, nullptr) < 0) {
    print("Error occurred when opening output file\n");
    return -107;
  }
  m->header_written = true;
  out = std::move(m);
  return 0;
}

int writeMuxedFrame(MuxerState& m, const MuxedFrame& frame) {
  if (!m.started) {
    if (verbose()) print("waiting for first video frame.");
    if (frame.kind == MediaKind::Audio) return 1;
    m.started = true;
    m.first_ts = frame.timestamp;
  }
  return frame.kind == MediaKind::Video ? write_video(m, frame) : write_audio(m, frame);
}

int closeMuxer(Muxer& m) {
  if (!m) return 0;
  int result = 0;
  if (m->header_written) {
    result = drain_audio(*m);
    const int rc = av_write_trailer(m->oc);
    if (rc < 0 && result == 0) result = map_write_error(rc);
    avio_flush(m->io);
    if (m->io->error < 0 && result == 0) result = map_write_error(m->io->error);
  }
  if (m->fd >= 0 && ::close(m->fd) != 0 && result == 0) result = -5;
  m->fd = -1;
  m.reset();
  return result;
}

}  // namespace dremon
