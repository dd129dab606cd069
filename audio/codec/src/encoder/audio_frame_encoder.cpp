/*
 * Builds audio frames from captured PCM: a media frame head, then either one Opus packet or an
 * audio frame head followed by fixed-size sub-frames from a built-in voice codec, AMR or a plug-in
 * encoder. AudioFrameEncoder_Create picks the path once: "OPUS" by name, else the plug-in when the
 * encoder side is in plug-in mode, else the built-in codec table. It also reports how many PCM
 * bytes each Encode call must supply. Non-Opus frames carry a running timestamp that advances by
 * `step` only after a frame is made, while Opus frames carry the millisecond tick instead.
 */
#include "audiocodec/audio_frame_encoder.h"

#include <time.h>

#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "amr/amr_nb.h"
#include "audiocodec/audio_codec.h"
#include "audiocodec/csae.h"
#include "codec_library.h"
#include "media/audio_frame.h"
#include "opus/opus_wrapper.h"
#include "voice/voice_codec.h"

namespace {

using audiocodec::voice::Mode;
using audiocodec::voice::VoiceCodec;
using media::AudioCodecType;

constexpr int kMediaHead = static_cast<int>(media::kMediaFrameHeadSize);
constexpr int kAudioHead = static_cast<int>(media::kAudioFrameHeadSize);
constexpr int kOpusRate = 16000;
constexpr int kOpusPacketBytes = 640;  // 20 ms at 16 kHz
constexpr int kVolumeAt = 12;          // inside AudioFrameHead

// The value is truncated to 32 bits, so it wraps after 2^32 ms, about 49.7 days.
std::uint32_t tick_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

// Measures bytes/2 samples; an odd trailing byte is ignored.
std::uint8_t volume_of(const short* pcm, int bytes) {
  return media::audio_volume_byte({pcm, static_cast<std::size_t>(bytes / 2)});
}

}  // namespace

// One capture instance's encoder; used by its capture thread only.
struct AudioFrameEncoder {
  VoiceCodec dvi4{Mode::DVI4};
  VoiceCodec ulaw{Mode::G711U};
  VoiceCodec alaw{Mode::G711A};
  // Null on the Opus and plug-in paths, or when its state failed; AMR then makes no frame.
  audiocodec::amr::Encoder* amr = nullptr;
  AudioCodec* opus = nullptr;
  // Non-null selects plugin_body in EncodeAt.
  CSAE* csae = nullptr;
  std::uint32_t timestamp = 0;  // advances by `step` after each packet that made a frame
  int pcm_bytes = 0;            // per sub-frame
  int per_packet = 0;           // sub-frames per packet
  std::uint32_t step = 0;
  std::uint8_t codec = 0;  // AudioCodecType; 0 with a plug-in
  // Written to the frame head as rate/100; only the Opus path changes it from 8000.
  int sample_rate = 8000;
  // Bytes of one sub-frame, its sub-frame head included; builtin_body lays sub-frames at this
  // stride.
  int sub_frame_size = 0;
};

namespace {

// One sub-frame payload of a built-in codec; false when it could not be made.
bool encode_payload(AudioFrameEncoder* e, const short* pcm, std::uint8_t* out, std::size_t room) {
  // Covers one sub-frame of pcm_bytes/2 samples; AMR needs exactly 160, or it makes no frame.
  const std::span<const std::int16_t> in(pcm, static_cast<std::size_t>(e->pcm_bytes / 2));
  std::size_t n = 0;
  switch (static_cast<AudioCodecType>(e->codec)) {
    case AudioCodecType::ADPCM:
    case AudioCodecType::ADPCM10:
      n = e->dvi4.encode(in, {out, room});
      break;
    case AudioCodecType::G711A:
    case AudioCodecType::G711A10:
      n = e->alaw.encode(in, {out, room});
      break;
    case AudioCodecType::G711U:
    case AudioCodecType::G711U10:
      n = e->ulaw.encode(in, {out, room});
      break;
    case AudioCodecType::AMR:
      // Without an AMR state there is no frame.
      if (e->amr && in.size() == audiocodec::amr::kSamplesPerFrame)
        n = e->amr->encode(in.first<audiocodec::amr::kSamplesPerFrame>(), {out, room});
      break;
    default:
      return false;
  }
  // Any codec that produced nothing fails the whole frame.
  if (n == 0) return false;
  // The unused tail of the fixed-size payload is zeroed, so no stale bytes go out.
  std::memset(out + n, 0, room - n);
  return true;
}

int builtin_body(AudioFrameEncoder* e, const short* pcm, int bytes, std::uint8_t* out, int capacity) {
  // A per_packet of 0 counts as one sub-frame.
  const int n = e->per_packet ? e->per_packet : 1;
  // The caller must pass exactly the PCM bytes Create reported, for example 2 sub-frames of 320
  // bytes make 640.
  if (!pcm || bytes != e->pcm_bytes * n || capacity <= kAudioHead) return -1;
  // The whole frame must fit before anything is encoded.
  if (kAudioHead + n * e->sub_frame_size > capacity) return -1;
  media::AudioFrameHead head;
  head.sub_frame_size = static_cast<std::uint16_t>(e->sub_frame_size);
  head.channels = 1;
  head.bits_per_sample = 16;
  head.rate_div100 = static_cast<std::uint16_t>(e->sample_rate / 100);
  head.sub_frame_count = static_cast<std::uint16_t>(e->per_packet);
  head.producer_id = 1;
  head.pcm_bytes_per_sub_frame = static_cast<std::uint16_t>(e->pcm_bytes);
  // Volume is measured over the whole packet's PCM, not per sub-frame.
  head.volume = volume_of(pcm, bytes);
  media::bytes::Writer w(out, static_cast<std::size_t>(capacity));
  media::write_audio_frame_head(w, head);
  const auto* in = reinterpret_cast<const std::uint8_t*>(pcm);
  for (int i = 0; i < n; ++i) {
    // Sub-frame i starts at kAudioHead + i × sub_frame_size; with a size of 100 the second starts
    // 100 bytes after the audio head.
    std::uint8_t* sub = out + kAudioHead + i * e->sub_frame_size;
    media::bytes::Writer sw(sub, media::kAudioSubFrameHeadSize);
    // Each sub-frame opens with its own head naming the codec; the payload fills the rest of
    // sub_frame_size.
    media::write_audio_sub_frame_head(sw, {e->codec});
    // One failing sub-frame abandons the frame with -1, even though earlier sub-frames are already
    // written into `out`.
    if (!encode_payload(e, reinterpret_cast<const short*>(in + i * e->pcm_bytes), sub + media::kAudioSubFrameHeadSize,
                        static_cast<std::size_t>(e->sub_frame_size) - media::kAudioSubFrameHeadSize))
      return -1;
  }
  return kAudioHead + n * e->sub_frame_size;
}

int plugin_body(AudioFrameEncoder* e, const short* pcm, int bytes, std::uint8_t* out, int capacity) {
  AudioEncoderPluginFrame f{};
  f.pcm = pcm;
  f.pcmBytes = bytes;
  f.out = out;
  f.outSize = capacity;
  const int r = CSAE_EncFrm(e->csae, &f);
  // A plug-in's own code may be positive: it must never read as a frame length.
  if (r != 0) return r > 0 ? -r : r;
  // Overwrites the volume byte inside the audio head the plug-in wrote; it is left alone when pcm
  // is null.
  if (pcm) out[kVolumeAt] = volume_of(pcm, bytes);
  // The plug-in reports its frame length through outSize.
  return f.outSize;
}

bool setup_plugin(AudioFrameEncoder* e, std::uint16_t codec_id, const char* name) {
  // A failure after CSAE_Create leaves csae set, and the caller's Delete releases it.
  if (CSAE_Create(&e->csae) != 0 || CSAE_SetAlg(e->csae, codec_id, name) != 0) return false;
  AudioEncoderAlgInfo info{};
  // Because info is zeroed and one byte is held back, the name stays terminated; longer names are
  // cut.
  std::strncpy(info.name, name, sizeof info.name - 1);
  if (CSAE_QueryAlgInfo(e->csae, codec_id, &info) != 0) return false;
  // Sub-frame geometry comes from the plug-in rather than from the built-in table.
  e->pcm_bytes = static_cast<int>(info.pcmBytesPerSubFrame);
  e->per_packet = info.subFramesPerPacket;
  e->sub_frame_size = info.subFrameSize;
  return true;
}

bool setup_builtin(AudioFrameEncoder* e, const char* name) {
  const media::AudioCodecInfo* c = media::find_audio_codec(std::string_view(name));
  // Names missing from the table and codecs of the variable form are refused, since builtin_body
  // writes only fixed-size sub-frames.
  if (!c || c->variable_form) return false;
  e->codec = static_cast<std::uint8_t>(c->type);
  e->pcm_bytes = c->pcm_bytes_per_sub_frame;
  e->per_packet = c->sub_frames_per_packet;
  e->sub_frame_size = c->sub_frame_size;
  // All three voice codecs are reset, whichever codec was chosen.
  e->dvi4.reset();
  e->ulaw.reset();
  e->alaw.reset();
  // An AMR encoder is made for every built-in codec; if allocation or initialisation fails, amr
  // stays null.
  e->amr = new (std::nothrow) audiocodec::amr::Encoder;
  if (e->amr && !e->amr->ready()) {
    delete e->amr;
    e->amr = nullptr;
  }
  return true;
}

}  // namespace

extern "C" {

void AudioFrameEncoder_Startup(const char* pluginDir) {
  audiocodec::codec_library().encoder.startup(pluginDir, CSAE_GlobalInit, "AudioFrameEncoder_Startup");
}

void AudioFrameEncoder_Cleanup(void) { audiocodec::codec_library().encoder.cleanup(); }

AudioFrameEncoder* AudioFrameEncoder_Create(std::uint16_t pluginCodecId, const char* name, std::uint32_t firstTimestamp,
                                            int* pcmBytesPerPacket) {
  if (!name) return nullptr;
  auto* e = new (std::nothrow) AudioFrameEncoder;
  if (!e) return nullptr;
  e->timestamp = firstTimestamp;
  // The exact name "OPUS" bypasses both the plug-in and the built-in table, and its PCM size is
  // fixed at 640 bytes.
  if (std::string_view(name) == "OPUS") {
    e->codec = static_cast<std::uint8_t>(AudioCodecType::OPUS);
    e->sample_rate = kOpusRate;
    if (audiocodec::opus::create(&e->opus, kOpusRate, 1, AUDIOCODEC_MODE_ENCODER) != 0) {
      // Cleared before Delete, so destroy receives null.
      e->opus = nullptr;
      AudioFrameEncoder_Delete(e);
      return nullptr;
    }
    if (pcmBytesPerPacket) *pcmBytesPerPacket = kOpusPacketBytes;
    return e;
  }
  const bool ok =
      audiocodec::codec_library().encoder.plugin_mode() ? setup_plugin(e, pluginCodecId, name) : setup_builtin(e, name);
  if (!ok) {
    AudioFrameEncoder_Delete(e);
    return nullptr;
  }
  const int n = e->per_packet ? e->per_packet : 1;
  // Derived from one packet's PCM bytes and sub-frame count, with 0 sub-frames counted as 1, as in
  // builtin_body.
  e->step = media::audio_timestamp_step(static_cast<std::uint32_t>(e->pcm_bytes), static_cast<std::uint32_t>(n));
  // For example, 320 bytes × 2 sub-frames means each Encode call must pass 640 bytes.
  if (pcmBytesPerPacket) *pcmBytesPerPacket = e->pcm_bytes * n;
  return e;
}

void AudioFrameEncoder_Delete(AudioFrameEncoder* encoder) {
  if (!encoder) return;
  CSAE_Delete(encoder->csae);
  delete encoder->amr;
  audiocodec::opus::destroy(encoder->opus);
  delete encoder;
}

// Uses the monotonic millisecond tick, which only Opus frames carry; EncodeAt lets the caller
// supply it instead.
int AudioFrameEncoder_Encode(AudioFrameEncoder* encoder, const short* pcm, int bytes, std::uint8_t* out, int outSize) {
  return AudioFrameEncoder_EncodeAt(encoder, pcm, bytes, out, outSize, tick_ms());
}

int AudioFrameEncoder_EncodeAt(AudioFrameEncoder* encoder, const short* pcm, int bytes, std::uint8_t* out, int outSize,
                               std::uint32_t tickMs) {
  // The body needs at least one byte beyond the media head.
  if (!encoder || !out || outSize - kMediaHead < 1) return -1;
  media::MediaFrameHead mh;
  mh.seconds = media::wall_clock_seconds();
  mh.timestamp = encoder->timestamp;
  mh.key = 1;
  const int capacity = outSize - kMediaHead;
  std::uint8_t* body = out + kMediaHead;
  if (encoder->codec == static_cast<std::uint8_t>(AudioCodecType::OPUS)) {
    mh.timestamp = tickMs;  // Opus frames carry the tick count, not a step
    media::bytes::Writer w(out, media::kMediaFrameHeadSize);
    media::write_media_frame_head(w, mh);
    int size = capacity;
    const int r = audiocodec::opus::enc_ex(encoder->opus, pcm, bytes, body, &size);
    // On success the length includes the media head; any other result from enc_ex is returned
    // unchanged.
    return r == 0 ? size + kMediaHead : r;
  }
  media::bytes::Writer w(out, media::kMediaFrameHeadSize);
  // The head is written before the body, so a failed body still leaves it in `out`.
  media::write_media_frame_head(w, mh);
  const int n = encoder->csae ? plugin_body(encoder, pcm, bytes, body, capacity)
                              : builtin_body(encoder, pcm, bytes, body, capacity);
  // A failed or empty body returns without advancing the timestamp, so the next frame reuses it.
  if (n <= 0) return n;
  // For example, a step of 80 from a first timestamp of 1000 stamps successive frames 1000, 1080
  // and 1160.
  encoder->timestamp += encoder->step;
  return n + kMediaHead;
}

}  // extern "C"
