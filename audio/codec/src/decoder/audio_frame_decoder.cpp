#include "audiocodec/audio_frame_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "aac/aac_internal.h"
#include "amr/amr_nb.h"
#include "audiocodec/audio_codec.h"
#include "audiocodec/csad.h"
#include "audiocodec/ffmpeg_log.h"
#include "codec_library.h"
#include "diag.h"
#include "media/audio_frame.h"
#include "opus/opus_wrapper.h"
#include "voice/voice_codec.h"

namespace {

using audiocodec::voice::Mode;
using audiocodec::voice::VoiceCodec;

constexpr std::size_t kCapacity = media::kMaxDecodedBytes;
constexpr std::size_t kAacMonoBytes = 2048;  // one AAC block after the downmix
constexpr std::size_t kAmrBytes = audiocodec::amr::kSamplesPerFrame * 2;
constexpr int kOpusRate = 16000;

}  // namespace

// One consumer's decoder set; used by one thread at a time.
struct AudioFrameDecoder {
  bool plugin_mode = false;
  VoiceCodec dvi4{Mode::DVI4};
  VoiceCodec ulaw{Mode::G711U};
  VoiceCodec alaw{Mode::G711A};
  audiocodec::amr::Decoder* amr = nullptr;
  AacDecoder* aac = nullptr;
  AudioCodec* opus = nullptr;
  CSAD* csad = nullptr;
  unsigned sub_frames = 0;       // decoded sub-frames, for the drop rule
  std::uint32_t opus_frame = 1;  // the set numbers Opus frames itself
  // The output (valid until the next decode) and room to decode one sub-frame into.
  std::int16_t pcm[kCapacity / 2] = {};
  std::uint8_t* pcm_bytes() { return reinterpret_cast<std::uint8_t*>(pcm); }
  std::array<std::int16_t, kCapacity / 2> scratch{};
  std::array<std::int16_t, 2 * 1024> aac_pcm{};
};

namespace {

// Decodes one sub-frame of a voice codec into `out` (n bytes): straight into the output
// while it stays sample-aligned, through the scratch otherwise.
void decode_voice(const VoiceCodec& codec, std::span<const std::uint8_t> payload, std::int16_t* scratch,
                  std::uint8_t* out, std::size_t n) {
  if (n % 2 == 0 && reinterpret_cast<std::uintptr_t>(out) % alignof(std::int16_t) == 0) {
    codec.decode(payload, {reinterpret_cast<std::int16_t*>(out), n / 2});
    return;
  }
  codec.decode(payload, {scratch, n / 2});
  if (n % 2) scratch[n / 2] = 0;
  std::memcpy(out, scratch, n);
}

// Decodes the raw data blocks of one AAC item, each downmixed to 2048 bytes of mono. A
// block that fails gives 2048 bytes of zeros and ends the item. Returns the bytes written;
// `full` is set when the buffer could not take another block.
std::size_t decode_aac_item(AudioFrameDecoder* s, std::span<const std::uint8_t> payload, std::uint8_t* out,
                            std::size_t room, bool& full) {
  const std::uint8_t* in = payload.data();
  int left = static_cast<int>(payload.size());
  std::size_t n = 0;
  do {
    if (room - n < kAacMonoBytes) {
      full = true;
      break;
    }
    const int r = AacDecoder_DecodeFrame(s->aac, &in, &left, s->aac_pcm.data());
    if (r != 0) {
      std::memset(out + n, 0, kAacMonoBytes);
      n += kAacMonoBytes;
      break;
    }
    std::uint32_t info[AAC_INFO_COUNT];
    AacDecoder_GetFrameFormat(s->aac, info);
    // Stereo becomes the mean of the two channels: every consumer takes this output as mono.
    for (std::size_t i = 0; i < 1024; ++i) {
      const int v = info[AAC_INFO_CHANNELS] == 2 ? (s->aac_pcm[2 * i] + s->aac_pcm[2 * i + 1]) / 2 : s->aac_pcm[i];
      s->scratch[i] = static_cast<std::int16_t>(v);
    }
    std::memcpy(out + n, s->scratch.data(), kAacMonoBytes);
    n += kAacMonoBytes;
  } while (audiocodec::aac::more_blocks(s->aac, left));
  return n;
}

int decode_builtin(AudioFrameDecoder* s, media::AudioFrameReader& reader, int speed) {
  const std::uint8_t codec = reader.codec();
  const std::size_t pcm_bytes = reader.head().pcm_bytes_per_sub_frame;
  std::size_t used = 0;
  media::AudioSubFrame sub;
  while (reader.next(sub)) {
    std::uint8_t* out = s->pcm_bytes() + used;
    const std::size_t room = kCapacity - used;
    std::size_t n = 0;
    switch (static_cast<media::AudioCodecType>(codec)) {
      case media::AudioCodecType::PCM:
        n = sub.payload.size();
        if (room < n) return static_cast<int>(used);
        if (n) std::memcpy(out, sub.payload.data(), n);
        break;
      case media::AudioCodecType::G711A:
      case media::AudioCodecType::G711A10:
      case media::AudioCodecType::G711U:
      case media::AudioCodecType::G711U10:
      case media::AudioCodecType::ADPCM:
      case media::AudioCodecType::ADPCM10: {
        n = pcm_bytes;
        if (room < n) return static_cast<int>(used);
        const auto t = static_cast<media::AudioCodecType>(codec);
        const VoiceCodec& vc = (t == media::AudioCodecType::G711A || t == media::AudioCodecType::G711A10)   ? s->alaw
                               : (t == media::AudioCodecType::G711U || t == media::AudioCodecType::G711U10) ? s->ulaw
                                                                                                            : s->dvi4;
        decode_voice(vc, sub.payload, s->scratch.data(), out, n);
        break;
      }
      case media::AudioCodecType::AMR: {
        n = kAmrBytes;
        if (room < n) return static_cast<int>(used);
        std::span<std::int16_t, audiocodec::amr::kSamplesPerFrame> pcm(s->scratch.data(),
                                                                       audiocodec::amr::kSamplesPerFrame);
        if (s->amr)
          s->amr->decode(sub.payload, pcm);
        else
          std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
        std::memcpy(out, pcm.data(), n);
        break;
      }
      case media::AudioCodecType::AAC: {
        bool full = false;
        n = decode_aac_item(s, sub.payload, out, room, full);
        if (full && n == 0) return static_cast<int>(used);
        break;
      }
      default:
        return static_cast<int>(used);  // a codec value the table does not list
    }
    ++s->sub_frames;
    if (speed >= 11 && s->sub_frames > static_cast<unsigned>(10 / (speed - 10))) {
      audiocodec::diag_print("drop: %d.\r\n", speed);
      s->sub_frames = 0;
      continue;
    }
    used += n;
    // Stretch or shrink by one sample, never reaching outside what was written.
    if (kCapacity - used > 2 && used >= 2) {
      if (speed == 1) {
        std::memcpy(s->pcm_bytes() + used, s->pcm_bytes() + used - 2, 2);
        used += 2;
      } else if (speed == 2) {
        used -= 2;
      }
    }
  }
  return static_cast<int>(used);
}

int decode_plugin(AudioFrameDecoder* s, const std::uint8_t* frame, int size) {
  AudioPluginFrame f{};
  f.data = frame + media::kMediaFrameHeadSize;
  f.size = size - static_cast<int>(media::kMediaFrameHeadSize);
  f.out = s->pcm;
  std::uint16_t producer = 0;
  return CSAD_DecFrm(s->csad, &producer, &f) != 0 ? -1 : f.outSize;
}

int decode_opus(AudioFrameDecoder* s, const std::uint8_t* frame, int size) {
  // No gap is ever seen here, so the wrapper's loss recovery does not run.
  const std::uint32_t number = s->opus_frame++;
  if (!s->opus) return -1;
  int bytes = static_cast<int>(kCapacity);
  const int r = audiocodec::opus::dec_ex(s->opus, frame + media::kMediaFrameHeadSize,
                                         size - static_cast<int>(media::kMediaFrameHeadSize), static_cast<int>(number),
                                         s->pcm, &bytes);
  return r >= 0 ? bytes : -1;
}

}  // namespace

extern "C" {

void AudioFrameDecoder_Startup(const char* pluginDir) {
  audiocodec::route_ffmpeg_log();
  audiocodec::codec_library().decoder.startup(pluginDir, CSAD_GlobalInit, "AudioFrameDecoder_Startup");
}

void AudioFrameDecoder_Cleanup(void) { audiocodec::codec_library().decoder.cleanup(); }

AudioFrameDecoder* AudioFrameDecoder_Create(void) {
  auto* s = new (std::nothrow) AudioFrameDecoder;
  if (!s) return nullptr;
  s->plugin_mode = audiocodec::codec_library().decoder.plugin_mode();
  if (audiocodec::opus::create(&s->opus, kOpusRate, 1, AUDIOCODEC_MODE_DECODER) != 0) s->opus = nullptr;
  if (s->plugin_mode) {
    if (CSAD_Create(&s->csad) != 0) {
      AudioFrameDecoder_Delete(s);
      return nullptr;
    }
    return s;
  }
  s->dvi4.reset();
  s->ulaw.reset();
  s->alaw.reset();
  s->amr = new (std::nothrow) audiocodec::amr::Decoder;
  if (s->amr && !s->amr->ready()) {
    delete s->amr;
    s->amr = nullptr;  // AMR then decodes to silence
  }
  s->aac = AacDecoder_Create();
  return s;
}

void AudioFrameDecoder_Delete(AudioFrameDecoder* set) {
  if (!set) return;
  CSAD_Delete(set->csad);
  AacDecoder_Destroy(set->aac);
  delete set->amr;
  audiocodec::opus::destroy(set->opus);
  delete set;
}

int AudioFrameDecoder_Decode(AudioFrameDecoder* set, const void* frame, int size, int speed, short** pcm) {
  if (!set || !frame || size < static_cast<int>(media::kAudioBodyOffset)) return -1;
  const auto* bytes = static_cast<const std::uint8_t*>(frame);
  const bool variable = media::bytes::get_le16(bytes + 18) == 0;  // sub-frame count
  const int codec_at = static_cast<int>(media::kAudioBodyOffset + (variable ? media::kAudioItemHeadSize : 0));
  if (size <= codec_at) return -1;
  int result;
  if (bytes[codec_at] == static_cast<std::uint8_t>(media::AudioCodecType::OPUS)) {
    result = decode_opus(set, bytes, size);
  } else {
    media::AudioFrameReader reader;
    if (reader.open({bytes, static_cast<std::size_t>(size)}) != 0) return -1;
    result = set->plugin_mode ? decode_plugin(set, bytes, size) : decode_builtin(set, reader, speed);
  }
  if (result < 1) return result;
  if (pcm) *pcm = set->pcm;
  return result;
}

}  // extern "C"
