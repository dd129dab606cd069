// Real-time factors (seconds of audio per second of CPU, counter "rtf") of every decoder
// and encoder of the audio codec library, each beside the comparison measured in the same
// run: libavcodec's decoder or encoder of the same stream, the bare libopus or opencore
// call under our wrapper, and faad's command-line decoder for AAC. Speech from espeak-ng.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opus/opus.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "audiocodec/aac_decoder.h"
#include "audiocodec/audio_frame_decoder.h"
#include "audiocodec/audio_frame_encoder.h"
#include "test_media.h"

using testmedia::Bytes;
using testmedia::Pcm;

namespace {

// Frames of the whole speech sample encoded with one of our codecs.
std::vector<Bytes> our_frames(const char* name) {
  // AudioFrameEncoder_Create reports in per the bytes of 16-bit PCM that each Encode call takes,
  // so each frame advances per / 2 samples; a per of 960 means 480 samples per frame.
  int per = 0;
  AudioFrameEncoder* e = AudioFrameEncoder_Create(1, name, 0, &per);
  // Opus is fed the 16 kHz speech and every other codec the 8 kHz speech, which matches the rates
  // the decode benchmarks pass to seconds_of.
  const Pcm& pcm = testmedia::speech(std::string(name) == "OPUS" ? 16000 : 8000);
  std::vector<Bytes> frames;
  // Only whole frames are encoded: a tail shorter than per / 2 samples is dropped.
  for (std::size_t at = 0; at + static_cast<std::size_t>(per / 2) <= pcm.size();
       at += static_cast<std::size_t>(per / 2)) {
    Bytes f(2048);
    // Each frame gets 2048 bytes of room and is then cut to the length that Encode returned.
    const int n = AudioFrameEncoder_Encode(e, pcm.data() + at, per, f.data(), 2048);
    f.resize(static_cast<std::size_t>(n));
    frames.push_back(std::move(f));
  }
  AudioFrameEncoder_Delete(e);
  return frames;
}

// Frames times PCM bytes per frame, halved for 16-bit samples and divided by the rate; 100 frames
// of 960 bytes at 8000 Hz gives 100 × 960 / 2 / 8000 = 6 s. The first operand is a double, so the
// product cannot overflow int.
double seconds_of(const std::vector<Bytes>& frames, int pcm_bytes_per_frame, int rate) {
  return static_cast<double>(frames.size()) * pcm_bytes_per_frame / 2 / rate;
}

// kIsRate makes the library divide the total audio seconds by the measured time, which yields
// seconds of audio per second of time.
void set_rtf(benchmark::State& state, double audio_seconds_per_iteration) {
  state.counters["rtf"] = benchmark::Counter(audio_seconds_per_iteration * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

// One libavcodec decoder or encoder.
struct Lavc {
  AVCodecContext* ctx = nullptr;
  // The packet and frame are allocated once and reused by every decode or encode call on this
  // object; the destructor frees them with the context.
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // block_align is nonzero only for the IMA WAV decoder, which needs the block size and 4 bits per
  // sample to split a packet. Encoders take the first sample format the codec lists. A context
  // that fails to open aborts the whole run rather than timing nothing.
  Lavc(const AVCodec* codec, int rate, int block_align = 0) {
    ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->block_align = block_align;
    if (block_align) ctx->bits_per_coded_sample = 4;  // IMA ADPCM blocks
    if (av_codec_is_encoder(codec)) ctx->sample_fmt = codec->sample_fmts[0];
    if (avcodec_open2(ctx, codec, nullptr) < 0) std::abort();
  }
  ~Lavc() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }
  // Wraps the bytes in a fresh packet, sends it, and drains every frame the decoder releases. It
  // returns the number of samples decoded, which can differ from one call to the next when the
  // decoder holds frames back.
  int decode(const std::uint8_t* data, int size) {
    av_new_packet(pkt, size);
    std::memcpy(pkt->data, data, static_cast<std::size_t>(size));
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    int samples = 0;
    while (avcodec_receive_frame(ctx, frame) == 0) samples += frame->nb_samples;
    return samples;
  }
  // Copies samples × 2 bytes into plane 0, which treats the input as 16-bit mono. It returns the
  // total bytes of all the packets the encoder released for this frame.
  int encode(const std::int16_t* pcm, int samples) {
    frame->nb_samples = samples;
    frame->format = ctx->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    std::memcpy(frame->data[0], pcm, static_cast<std::size_t>(samples) * 2);
    avcodec_send_frame(ctx, frame);
    // av_frame_unref also resets nb_samples, format and layout, which is why the top of each call
    // sets them again before av_frame_get_buffer.
    av_frame_unref(frame);
    int bytes = 0;
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      bytes += pkt->size;
      av_packet_unref(pkt);
    }
    return bytes;
  }
};

// --- decoders: ours (the decoder set) beside libavcodec's decoder of the same stream ---

void decode_ours(benchmark::State& state, const char* name, int pcm_bytes, int rate) {
  // Encoding happens before the timed loop, so only decoding counts toward the result.
  const auto frames = our_frames(name);
  // A single decoder set handles all frames in every iteration, so state carries from one
  // iteration into the next.
  AudioFrameDecoder* set = AudioFrameDecoder_Create();
  for (auto _ : state)
    for (const Bytes& f : frames) {
      short* pcm = nullptr;
      benchmark::DoNotOptimize(AudioFrameDecoder_Decode(set, f.data(), static_cast<int>(f.size()), 0, &pcm));
    }
  AudioFrameDecoder_Delete(set);
  set_rtf(state, seconds_of(frames, pcm_bytes, rate));
}

// libavcodec on the codec bytes of our frames (one packet per sub-frame payload).
void decode_lavc(benchmark::State& state, const char* name, const char* decoder, int skip, int pcm_bytes, int rate,
                 int block_align = 0) {
  const auto frames = our_frames(name);
  std::vector<Bytes> packets;
  for (const Bytes& f : frames) {
    // Reads the sub-frame count from bytes 18–19 and the sub-frame size from bytes 12–13, both
    // little-endian.
    const int count = f[18] | (f[19] << 8), size = f[12] | (f[13] << 8);
    // With a count of zero, as Opus frames have, the codec bytes run from byte 36 to the end, the
    // same offset the bare libopus benchmark uses.
    if (count == 0) {
      packets.emplace_back(f.begin() + 36, f.end());
      continue;
    }
    // Sub-frames start at byte 28, and the codec bytes of each start 4 + skip bytes into it. For
    // example, with count 2, size 100 and skip 4, the packets are bytes 36–127 and 136–227.
    for (int i = 0; i < count; ++i) {
      const auto at = f.begin() + 28 + i * size;
      packets.emplace_back(at + 4 + skip, at + size);
    }
  }
  // One decoder is reused across iterations, just like our decoder set.
  Lavc lavc(avcodec_find_decoder_by_name(decoder), rate, block_align);
  for (auto _ : state)
    for (const Bytes& p : packets) benchmark::DoNotOptimize(lavc.decode(p.data(), static_cast<int>(p.size())));
  set_rtf(state, seconds_of(frames, pcm_bytes, rate));
}

// pcm_bytes and rate fix the audio per frame: 960 / 2 / 8000 = 60 ms here, and 640 / 2 / 16000 =
// 20 ms for Opus below.
void BM_Decode_G711A_Ours(benchmark::State& s) { decode_ours(s, "G711A", 960, 8000); }
void BM_Decode_G711A_Lavc(benchmark::State& s) { decode_lavc(s, "G711A", "pcm_alaw", 4, 960, 8000); }
void BM_Decode_G711U_Ours(benchmark::State& s) { decode_ours(s, "G711U", 960, 8000); }
void BM_Decode_G711U_Lavc(benchmark::State& s) { decode_lavc(s, "G711U", "pcm_mulaw", 4, 960, 8000); }
void BM_Decode_DVI4_Ours(benchmark::State& s) { decode_ours(s, "ADPCM", 960, 8000); }
// libavcodec has no RFC 3551 DVI4 decoder: its IMA WAV decoder does the same work per
// sample on a 244-byte block (4-byte state and 480 nibbles).
void BM_Decode_DVI4_LavcImaWav(benchmark::State& s) { decode_lavc(s, "ADPCM", "adpcm_ima_wav", 4, 960, 8000, 244); }
void BM_Decode_AMR_Ours(benchmark::State& s) { decode_ours(s, "AMR", 960, 8000); }
void BM_Decode_AMR_Lavc(benchmark::State& s) { decode_lavc(s, "AMR", "amrnb", 0, 960, 8000); }
void BM_Decode_Opus_Ours(benchmark::State& s) { decode_ours(s, "OPUS", 640, 16000); }
void BM_Decode_Opus_Lavc(benchmark::State& s) { decode_lavc(s, "OPUS", "opus", 0, 640, 16000); }

// The wrappers beside the bare library calls.
void BM_Decode_Opus_BareLibopus(benchmark::State& state) {
  // Skips the same 36 header bytes as decode_lavc and decodes each payload into one 1920-sample
  // buffer.
  const auto frames = our_frames("OPUS");
  int err = 0;
  OpusDecoder* d = opus_decoder_create(16000, 1, &err);
  short pcm[1920];
  for (auto _ : state)
    for (const Bytes& f : frames)
      benchmark::DoNotOptimize(opus_decode(d, f.data() + 36, static_cast<int>(f.size() - 36), pcm, 1920, 0));
  opus_decoder_destroy(d);
  set_rtf(state, seconds_of(frames, 640, 16000));
}

void BM_Decode_AMR_BareOpencore(benchmark::State& state) {
  const auto frames = our_frames("AMR");
  void* d = Decoder_Interface_init();
  short pcm[160];
  // Each frame holds three sub-frames at an 18-byte stride, and the codec bytes start 4 bytes into
  // each. Three sub-frames of 160 samples × 2 bytes make the 960 bytes passed to seconds_of.
  for (auto _ : state)
    for (const Bytes& f : frames)
      for (int i = 0; i < 3; ++i) Decoder_Interface_Decode(d, f.data() + 32 + 18 * i, pcm, 0);
  Decoder_Interface_exit(d);
  set_rtf(state, seconds_of(frames, 960, 8000));
}

// --- AAC: our decoder over libavcodec, bare libavcodec, and faad's command line ---

struct AacStream {
  Bytes adts;
  std::vector<Bytes> frames;
  double seconds = 0;
  // Built once from the 16 kHz speech by an ffmpeg child process, as ADTS at 32 kbit/s, and split
  // into frames using each header's 13-bit frame length, which includes the header.
  AacStream() {
    testmedia::TempDir dir;
    testmedia::write_pcm(dir.file("s.raw"), testmedia::speech(16000));
    testmedia::run("ffmpeg -loglevel error -y -f s16le -ar 16000 -ac 1 -i '" + dir.file("s.raw") +
                   "' -c:a aac -b:a 32k -f adts '" + dir.file("s.aac") + "'");
    adts = testmedia::read_file(dir.file("s.aac"));
    // The length spans the low 2 bits of byte 3, all of byte 4, and the top 3 bits of byte 5;
    // bytes 0x01, 0x20 and 0x40 give 2048 + 256 + 2 = 2306.
    for (std::size_t at = 0; at + 7 <= adts.size();) {
      const std::size_t len = ((adts[at + 3] & 3u) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
      frames.emplace_back(adts.begin() + static_cast<long>(at), adts.begin() + static_cast<long>(at + len));
      at += len;
    }
    // There are 1024 samples per AAC frame, so each frame adds 0.064 s at 16000 Hz.
    seconds = static_cast<double>(frames.size()) * 1024 / 16000;
  }
};

const AacStream& aac_stream() {
  // Built on the first call, which comes before any timed loop, so ffmpeg's run never counts. All
  // the AAC benchmarks then share it.
  static AacStream s;
  return s;
}

void BM_Decode_AAC_Ours(benchmark::State& state) {
  const AacStream& s = aac_stream();
  short pcm[2048];
  for (auto _ : state) {
    // The decoder is created and destroyed inside the timed loop, so its setup cost is part of
    // each iteration.
    AacDecoder* d = AacDecoder_Create();
    const std::uint8_t* in = s.adts.data();
    int left = static_cast<int>(s.adts.size());
    // Hands the whole ADTS buffer over by address. The loop ends only when left reaches zero or
    // DecodeFrame returns nonzero.
    while (left > 0 && AacDecoder_DecodeFrame(d, &in, &left, pcm) == 0) {
    }
    AacDecoder_Destroy(d);
  }
  set_rtf(state, s.seconds);
}

void BM_Decode_AAC_Lavc(benchmark::State& state) {
  const AacStream& s = aac_stream();
  for (auto _ : state) {
    // The context is also opened per iteration, which matches our decoder's per-iteration setup.
    Lavc lavc(avcodec_find_decoder(AV_CODEC_ID_AAC), 16000);
    for (const Bytes& f : s.frames) benchmark::DoNotOptimize(lavc.decode(f.data(), static_cast<int>(f.size())));
  }
  set_rtf(state, s.seconds);
}

// The same with the conversion to saturated 16-bit samples that our decoder's callers get.
void BM_Decode_AAC_LavcToS16(benchmark::State& state) {
  const AacStream& s = aac_stream();
  std::vector<std::int16_t> out(1024);
  for (auto _ : state) {
    Lavc lavc(avcodec_find_decoder(AV_CODEC_ID_AAC), 16000);
    for (const Bytes& f : s.frames) {
      av_new_packet(lavc.pkt, static_cast<int>(f.size()));
      std::memcpy(lavc.pkt->data, f.data(), f.size());
      avcodec_send_packet(lavc.ctx, lavc.pkt);
      av_packet_unref(lavc.pkt);
      while (avcodec_receive_frame(lavc.ctx, lavc.frame) == 0) {
        // Plane 0 is read as floats, the decoder's output for mono.
        const auto* p = reinterpret_cast<const float*>(lavc.frame->data[0]);
        for (int i = 0; i < lavc.frame->nb_samples && i < 1024; ++i) {
          // Scales, saturates, and rounds half away from zero. For example, 0.5 becomes 16384, and
          // -1.0 becomes -32768.5, which truncates to -32768. At most 1024 samples per frame are
          // converted, the size of out.
          const float v = std::clamp(p[i] * 32768.0f, -32768.0f, 32767.0f);
          out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v + (v >= 0.0f ? 0.5f : -0.5f));
        }
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  set_rtf(state, s.seconds);
}

// Includes faad's process start and its conversion to 16-bit output.
void BM_Decode_AAC_FaadCommandLine(benchmark::State& state) {
  const AacStream& s = aac_stream();
  // The stream is written to disk once, outside the loop, so each iteration only starts faad on
  // it.
  testmedia::TempDir dir;
  testmedia::write_file(dir.file("s.aac"), s.adts);
  const std::string cmd = "faad -q -b 1 -f 2 -o /dev/null '" + dir.file("s.aac") + "'";
  for (auto _ : state) benchmark::DoNotOptimize(testmedia::run(cmd));
  set_rtf(state, s.seconds);
}

// --- encoders: ours beside libavcodec's G.711 and IMA encoders and the bare libraries ---

void encode_ours(benchmark::State& state, const char* name, int rate) {
  int per = 0;
  AudioFrameEncoder* e = AudioFrameEncoder_Create(1, name, 0, &per);
  const Pcm& pcm = testmedia::speech(rate);
  // Encodes whole frames only; with Opus at 16000 Hz and a per of 640, each step is 320 samples,
  // or 20 ms.
  const std::size_t step = static_cast<std::size_t>(per / 2);
  const std::size_t packets = pcm.size() / step;
  std::uint8_t out[2048];
  for (auto _ : state)
    for (std::size_t i = 0; i < packets; ++i)
      benchmark::DoNotOptimize(AudioFrameEncoder_Encode(e, pcm.data() + i * step, per, out, sizeof out));
  AudioFrameEncoder_Delete(e);
  // Audio seconds are the samples actually encoded, so a dropped tail doesn't inflate the factor.
  set_rtf(state, static_cast<double>(packets * step) / rate);
}

void encode_lavc(benchmark::State& state, const char* encoder, int samples_per_call) {
  Lavc lavc(avcodec_find_encoder_by_name(encoder), 8000);
  // An encoder that reports a fixed frame size gets exactly that many samples per call; the others
  // get samples_per_call.
  if (lavc.ctx->frame_size > 0) samples_per_call = lavc.ctx->frame_size;
  const Pcm& pcm = testmedia::speech(8000);
  // The factor counts only the samples passed in whole calls.
  const std::size_t calls = pcm.size() / static_cast<std::size_t>(samples_per_call);
  for (auto _ : state)
    for (std::size_t i = 0; i < calls; ++i)
      benchmark::DoNotOptimize(
          lavc.encode(pcm.data() + i * static_cast<std::size_t>(samples_per_call), samples_per_call));
  set_rtf(state, static_cast<double>(calls) * samples_per_call / 8000);
}

void BM_Encode_G711A_Ours(benchmark::State& s) { encode_ours(s, "G711A", 8000); }
// 480 samples is 60 ms at 8 kHz, the same span the decode benchmarks assume for our G.711 and DVI4
// frames.
void BM_Encode_G711A_Lavc(benchmark::State& s) { encode_lavc(s, "pcm_alaw", 480); }
void BM_Encode_G711U_Ours(benchmark::State& s) { encode_ours(s, "G711U", 8000); }
void BM_Encode_G711U_Lavc(benchmark::State& s) { encode_lavc(s, "pcm_mulaw", 480); }
void BM_Encode_DVI4_Ours(benchmark::State& s) { encode_ours(s, "ADPCM", 8000); }
void BM_Encode_DVI4_LavcImaWav(benchmark::State& s) { encode_lavc(s, "adpcm_ima_wav", 480); }
void BM_Encode_AMR_Ours(benchmark::State& s) { encode_ours(s, "AMR", 8000); }
void BM_Encode_Opus_Ours(benchmark::State& s) { encode_ours(s, "OPUS", 16000); }

void BM_Encode_AMR_BareOpencore(benchmark::State& state) {
  // The encoder is created once, with DTX off, and encodes 160-sample frames at MR515.
  void* e = Encoder_Interface_init(0);
  const Pcm& pcm = testmedia::speech(8000);
  const std::size_t frames = pcm.size() / 160;
  unsigned char out[32];
  short frame[160];  // opencore filters its input in place: the shared speech stays as it is
  for (auto _ : state)
    for (std::size_t i = 0; i < frames; ++i) {
      std::copy(pcm.begin() + static_cast<std::ptrdiff_t>(i * 160),
                pcm.begin() + static_cast<std::ptrdiff_t>(i * 160 + 160), frame);
      benchmark::DoNotOptimize(Encoder_Interface_Encode(e, MR515, frame, out, 0));
    }
  Encoder_Interface_exit(e);
  set_rtf(state, static_cast<double>(frames) * 160 / 8000);
}

void BM_Encode_Opus_BareLibopus(benchmark::State& state) {
  int err = 0;
  // The encoder is built for VoIP at 16 kHz mono.
  OpusEncoder* e = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  // The wrapper's settings, so that both sides do the same work.
  opus_encoder_ctl(e, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
  opus_encoder_ctl(e, OPUS_SET_VBR(1));
  opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(e, OPUS_SET_FORCE_CHANNELS(1));
  opus_encoder_ctl(e, OPUS_SET_LSB_DEPTH(16));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(5));
  const Pcm& pcm = testmedia::speech(16000);
  // 320 samples is 20 ms at 16 kHz, each written into a 1500-byte buffer.
  const std::size_t packets = pcm.size() / 320;
  unsigned char out[1500];
  for (auto _ : state)
    for (std::size_t i = 0; i < packets; ++i)
      benchmark::DoNotOptimize(opus_encode(e, pcm.data() + i * 320, 320, out, 1500));
  opus_encoder_destroy(e);
  set_rtf(state, static_cast<double>(packets) * 320 / 16000);
}

}  // namespace

// Registration lists each of our codecs beside its comparisons, so related results print next to
// each other.
BENCHMARK(BM_Decode_G711A_Ours);
BENCHMARK(BM_Decode_G711A_Lavc);
BENCHMARK(BM_Decode_G711U_Ours);
BENCHMARK(BM_Decode_G711U_Lavc);
BENCHMARK(BM_Decode_DVI4_Ours);
BENCHMARK(BM_Decode_DVI4_LavcImaWav);
BENCHMARK(BM_Decode_AMR_Ours);
BENCHMARK(BM_Decode_AMR_BareOpencore);
BENCHMARK(BM_Decode_AMR_Lavc);
BENCHMARK(BM_Decode_Opus_Ours);
BENCHMARK(BM_Decode_Opus_BareLibopus);
BENCHMARK(BM_Decode_Opus_Lavc);
BENCHMARK(BM_Decode_AAC_Ours);
BENCHMARK(BM_Decode_AAC_Lavc);
BENCHMARK(BM_Decode_AAC_LavcToS16);
BENCHMARK(BM_Decode_AAC_FaadCommandLine)->Iterations(10)->UseRealTime();  // faad runs in a child process
BENCHMARK(BM_Encode_G711A_Ours);
BENCHMARK(BM_Encode_G711A_Lavc);
BENCHMARK(BM_Encode_G711U_Ours);
BENCHMARK(BM_Encode_G711U_Lavc);
BENCHMARK(BM_Encode_DVI4_Ours);
BENCHMARK(BM_Encode_DVI4_LavcImaWav);
BENCHMARK(BM_Encode_AMR_Ours);
BENCHMARK(BM_Encode_AMR_BareOpencore);
BENCHMARK(BM_Encode_Opus_Ours);
BENCHMARK(BM_Encode_Opus_BareLibopus);
// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
