// The Opus wrapper: its frame body, refusals, loss recovery from frame numbers, and its
// packets judged by ffmpeg's own Opus decoder.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}
#include <opus/opus.h>

#include <memory>
#include <string>
#include <vector>

#include "audiocodec/audio_codec.h"
#include "media/bytes.h"
#include "test_media.h"

using testmedia::Bytes;
using testmedia::Pcm;

namespace {

// Lets std::unique_ptr release a handle through AudioCodec_Delete, so every codec a test makes is
// freed even when an ASSERT leaves the test early.
struct CodecDeleter {
  void operator()(AudioCodec* c) const { AudioCodec_Delete(c); }
};
using Codec = std::unique_ptr<AudioCodec, CodecDeleter>;

// Makes a 16 kHz mono codec in the given mode. A failed Create is only recorded as a non-fatal
// failure, because gtest's ASSERT macros can only be used in functions returning void; the
// returned Codec then holds whatever Create left in c.
Codec make(int mode) {
  AudioCodec* c = nullptr;
  EXPECT_EQ(AudioCodec_Create(&c, 16000, 1, mode), 0);
  return Codec(c);
}

// Frame bodies (everything after the media head) of consecutive 20-ms packets of speech.
std::vector<Bytes> encode_bodies(std::size_t count) {
  // A fresh encoder on each call, so two calls with the same count give the same consecutive
  // packets.
  Codec enc = make(AUDIOCODEC_MODE_ENCODER);
  const Pcm& speech = testmedia::speech(16000);
  std::vector<Bytes> out;
  // Each step takes 320 samples, which is 20 ms at 16 kHz, handed over as 640 bytes. The loop
  // stops at `count` or when the speech runs out, so fewer bodies than asked can come back.
  for (std::size_t at = 0; at + 320 <= speech.size() && out.size() < count; at += 320) {
    Bytes body(1500);
    // size goes in as the capacity and comes back as the number of bytes written.
    int size = static_cast<int>(body.size());
    EXPECT_EQ(AudioCodec_EncEx(enc.get(), speech.data() + at, 640, body.data(), &size), 0);
    body.resize(static_cast<std::size_t>(size));
    out.push_back(std::move(body));
  }
  return out;
}

// The results of AudioCodec_DecEx for a sequence of frame numbers, each number repeated
// while the wrapper asks for it again (result 1).
std::vector<int> results_for(const std::vector<Bytes>& bodies, const std::vector<int>& numbers) {
  // A fresh decoder per sequence, so no loss state carries over between sequences.
  Codec dec = make(AUDIOCODEC_MODE_DECODER);
  std::vector<int> results;
  for (int n : numbers) {
    // Frame numbers are 1-based: number n plays bodies[n - 1].
    const Bytes& b = bodies[static_cast<std::size_t>(n - 1)];
    int r;
    do {
      short pcm[5760];
      // bytes is in/out like the encoder's size: the buffer's capacity in, the PCM bytes written
      // out.
      int bytes = sizeof pcm;
      r = AudioCodec_DecEx(dec.get(), b.data(), static_cast<int>(b.size()), n, pcm, &bytes);
      // Frames 1 and 2 only set up the decoder, so their results are not recorded. For {1, 2, 4},
      // frame 4 first returns 1 (a recovery is played), and the repeated call returns 0, which
      // gives {1, 0}.
      if (n > 2) results.push_back(r);
      if (r >= 0) {
        EXPECT_GT(bytes, 0);
      }
    } while (r == 1 && results.size() < 10);
  }
  return results;
}

// Writes Opus packets into an Ogg file with libavformat (pre-skip 0, so that every
// decoded sample lines up with ours).
void write_ogg(const std::string& path, const std::vector<Bytes>& packets) {
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "ogg", path.c_str()), 0);
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_OPUS;
  // Ogg Opus streams count time at 48 kHz whatever the input rate, so the stream is declared at
  // 48000.
  st->codecpar->sample_rate = 48000;
  av_channel_layout_default(&st->codecpar->ch_layout, 1);
  // An OpusHead: the magic, version 1 and one channel. The zero-initialised rest leaves output
  // gain 0 and channel mapping family 0.
  std::uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  media::bytes::put_le16(head + 10, 0);      // pre-skip
  media::bytes::put_le32(head + 12, 16000);  // input rate
  // libavcodec expects AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes behind extradata, and av_mallocz
  // provides them. avformat_free_context frees this buffer together with the stream.
  st->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof head + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(st->codecpar->extradata, head, sizeof head);
  st->codecpar->extradata_size = sizeof head;
  // At 1/48000, one 20-ms packet lasts 960 ticks. This matches the pts and duration set below.
  st->time_base = {1, 48000};
  ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(oc, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_GE(av_new_packet(pkt, static_cast<int>(packets[i].size())), 0);
    std::memcpy(pkt->data, packets[i].data(), packets[i].size());
    pkt->pts = pkt->dts = static_cast<std::int64_t>(i) * 960;
    pkt->duration = 960;
    pkt->stream_index = st->index;
    ASSERT_GE(av_write_frame(oc, pkt), 0);
    // Unreferenced after each write, so the next av_new_packet starts from an empty packet.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  // The trailer is written before the file is closed, so the last Ogg page is flushed.
  av_write_trailer(oc);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
}

}  // namespace

TEST(OpusWrapper, CreateRefusesOtherModes) {
  AudioCodec* c = nullptr;
  // Mode 2 is refused with -2 and the rate 12345 with -1. In both cases the out-pointer stays
  // null.
  EXPECT_EQ(AudioCodec_Create(&c, 16000, 1, 2), -2);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(AudioCodec_Create(&c, 12345, 1, AUDIOCODEC_MODE_ENCODER), -1);
  EXPECT_EQ(c, nullptr);
}

TEST(OpusWrapper, EncExWritesTheFrameBody) {
  Codec enc = make(AUDIOCODEC_MODE_ENCODER);
  const Pcm& speech = testmedia::speech(16000);
  Bytes body(1500);
  int size = 1500;
  // The input starts 3200 samples (0.2 s) into the speech.
  ASSERT_EQ(AudioCodec_EncEx(enc.get(), speech.data() + 3200, 640, body.data(), &size), 0);
  // The head takes 24 bytes; the Opus packet follows from byte 24. The other tests hand that part
  // to libopus and ffmpeg.
  ASSERT_GT(size, 24);
  EXPECT_EQ(media::bytes::get_le16(&body[0]), 1500);
  EXPECT_EQ(body[2], 1);
  EXPECT_EQ(body[3], 16);
  EXPECT_EQ(media::bytes::get_le16(&body[4]), 160);
  EXPECT_EQ(media::bytes::get_le16(&body[6]), 0);
  EXPECT_EQ(media::bytes::get_le16(&body[8]), 1);
  EXPECT_EQ(media::bytes::get_le16(&body[10]), 640);
  // The field at 16 counts the bytes from offset 20 to the end of the body.
  EXPECT_EQ(media::bytes::get_le16(&body[16]), size - 20);
  EXPECT_EQ(body[20], 12);

  struct Case {
    const char* what;
    AudioCodec* codec;
    int capacity;
    int result;
  };
  Codec dec = make(AUDIOCODEC_MODE_DECODER);
  // Each refusal must also leave *size at 0, which the loop checks.
  const Case cases[] = {
      {"no room behind the heads", enc.get(), 24, -3},
      {"decoder handle", dec.get(), 1500, -1},
      {"no handle", nullptr, 1500, -1},
  };
  for (const Case& c : cases) {
    int s = c.capacity;
    EXPECT_EQ(AudioCodec_EncEx(c.codec, speech.data(), 640, body.data(), &s), c.result) << c.what;
    EXPECT_EQ(s, 0) << c.what;
  }
  // Bit-rate setting is refused on a decoder handle (-1) and accepted on an encoder.
  EXPECT_EQ(AudioCodec_SetBitRate(dec.get(), 16000), -1);
  EXPECT_EQ(AudioCodec_SetBitRate(enc.get(), 16000), 0);
  EXPECT_EQ(AudioCodec_SetLossRate(nullptr, 5), -1);
  EXPECT_EQ(AudioCodec_SetBandWidth(enc.get(), 1103), 0);
}

TEST(OpusWrapper, DecExRefusesMalformedBodies) {
  // The one valid body is bent a different way in each case.
  const Bytes body = encode_bodies(1).at(0);
  Codec dec = make(AUDIOCODEC_MODE_DECODER);
  short pcm[1920];
  struct Case {
    const char* what;
    int size;
    int patch_at, patch_value;
  };
  const Case cases[] = {
      {"24 bytes", 24, -1, 0},
      {"item length one too large", static_cast<int>(body.size()), 16, static_cast<int>(body.size()) - 19},
      {"a sub-frame count", static_cast<int>(body.size()), 6, 1},
  };
  for (const Case& c : cases) {
    Bytes b = body;
    if (c.patch_at >= 0)
      media::bytes::put_le16(&b[static_cast<std::size_t>(c.patch_at)], static_cast<std::uint16_t>(c.patch_value));
    int bytes = sizeof pcm;
    // All three are refused with -4 on the same decoder instance.
    EXPECT_EQ(AudioCodec_DecEx(dec.get(), b.data(), c.size, 1, pcm, &bytes), -4) << c.what;
  }
  int bytes = sizeof pcm;
  // The same decoder still plays the untouched body as frame 1: 640 bytes, one 20-ms packet.
  EXPECT_EQ(AudioCodec_DecEx(dec.get(), body.data(), static_cast<int>(body.size()), 1, pcm, &bytes), 0);
  EXPECT_EQ(bytes, 640);
}

TEST(OpusWrapper, LossRecoveryFromFrameNumbers) {
  const auto bodies = encode_bodies(12);
  // One lost frame (3) gives one recovery, then frame 4 itself.
  EXPECT_EQ(results_for(bodies, {1, 2, 4}), (std::vector<int>{1, 0}));
  // Two lost frames (3 and 4) give two recoveries before frame 5.
  EXPECT_EQ(results_for(bodies, {1, 2, 5}), (std::vector<int>{1, 1, 0}));
  // Four lost frames give no recovery: frame 7 plays at once with result 0.
  EXPECT_EQ(results_for(bodies, {1, 2, 7}), (std::vector<int>{0}));

  // A recovery needs room for the last packet's samples; refusing it changes nothing.
  Codec dec = make(AUDIOCODEC_MODE_DECODER);
  short pcm[1920];
  int bytes = sizeof pcm;
  for (int n = 1; n <= 2; ++n) {
    bytes = sizeof pcm;
    ASSERT_EQ(AudioCodec_DecEx(dec.get(), bodies[n - 1].data(), static_cast<int>(bodies[n - 1].size()), n, pcm, &bytes),
              0);
  }
  // One byte short of the 640 that a recovered 20-ms frame needs, so the call returns -2.
  bytes = 639;
  EXPECT_EQ(AudioCodec_DecEx(dec.get(), bodies[3].data(), static_cast<int>(bodies[3].size()), 4, pcm, &bytes), -2);
  bytes = 640;
  // The refused call left the state as it was, so the recovery is still offered.
  EXPECT_EQ(AudioCodec_DecEx(dec.get(), bodies[3].data(), static_cast<int>(bodies[3].size()), 4, pcm, &bytes), 1);
  EXPECT_EQ(bytes, 640);

  // GetLastFrameNo clears: the frame after 9 is a first frame again.
  Codec d2 = make(AUDIOCODEC_MODE_DECODER);
  bytes = sizeof pcm;
  ASSERT_EQ(AudioCodec_DecEx(d2.get(), bodies[8].data(), static_cast<int>(bodies[8].size()), 9, pcm, &bytes), 0);
  EXPECT_EQ(AudioCodec_GetLastFrameNo(d2.get()), 0);
  bytes = sizeof pcm;
  // Frame 11 returns 0, not 1: the missing frame 10 is not recovered.
  EXPECT_EQ(AudioCodec_DecEx(d2.get(), bodies[10].data(), static_cast<int>(bodies[10].size()), 11, pcm, &bytes), 0);
  // A null handle gives -1 from both calls.
  EXPECT_EQ(AudioCodec_GetLastFrameNo(nullptr), -1);
  EXPECT_EQ(AudioCodec_Reset(nullptr), -1);
}

// What the wrapper plays for a sequence of frame numbers is, sample for sample, what
// libopus itself gives for the Part's steps: concealment for a packet lost without data,
// the next packet's forward error correction data for the one just before it, then the
// packet (20 ms each). Each case is played from a fresh decoder on both sides.
TEST(OpusWrapper, LossRecoveryPlaysWhatLibopusRecovers) {
  const auto bodies = encode_bodies(12);
  struct Step {
    // 0 means libopus is called with no data and conceals the loss.
    int packet;  // 1-based; 0: concealment without data
    int fec;
  };
  struct Case {
    std::vector<int> numbers;
    std::vector<Step> libopus;
  };
  const Case cases[] = {
      {{1, 2, 4}, {{1, 0}, {2, 0}, {4, 1}, {4, 0}}},
      {{1, 2, 5}, {{1, 0}, {2, 0}, {0, 0}, {5, 1}, {5, 0}}},
      {{1, 2, 7}, {{1, 0}, {2, 0}, {7, 0}}},
  };
  for (const Case& c : cases) {
    Pcm ours;
    Codec dec = make(AUDIOCODEC_MODE_DECODER);
    for (int n : c.numbers) {
      const Bytes& b = bodies[static_cast<std::size_t>(n - 1)];
      // Calls repeat for the same number while the result is 1, with at most 4 calls per number.
      for (int r = 1, calls = 0; r == 1 && calls < 4; ++calls) {
        short pcm[5760];
        int bytes = sizeof pcm;
        r = AudioCodec_DecEx(dec.get(), b.data(), static_cast<int>(b.size()), n, pcm, &bytes);
        ASSERT_GE(r, 0) << "frame " << n;
        // Every call's output, recoveries included, is appended, with bytes / 2 samples each.
        ours.insert(ours.end(), pcm, pcm + bytes / 2);
      }
    }
    int err = 0;
    OpusDecoder* ref = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    Pcm theirs;
    for (const Step& s : c.libopus) {
      short pcm[320];
      const Bytes* b = s.packet ? &bodies[static_cast<std::size_t>(s.packet - 1)] : nullptr;
      // The 24-byte head is skipped, so libopus sees the bare packet; 320 samples is one 20-ms
      // frame at 16 kHz.
      const int n = b ? opus_decode(ref, b->data() + 24, static_cast<opus_int32>(b->size() - 24), pcm, 320, s.fec)
                      : opus_decode(ref, nullptr, 0, pcm, 320, 0);
      ASSERT_EQ(n, 320);
      theirs.insert(theirs.end(), pcm, pcm + n);
    }
    opus_decoder_destroy(ref);
    EXPECT_EQ(ours, theirs) << "frame numbers " << c.numbers[0] << ", " << c.numbers[1] << ", " << c.numbers[2];
  }
}

TEST(OpusWrapper, FfmpegDecodesOurPacketsAsWeDo) {
  const auto bodies = encode_bodies(200);
  // At least 150 packets, which is 3 s of speech, must be made.
  ASSERT_GE(bodies.size(), 150u);
  std::vector<Bytes> packets;
  Codec dec = make(AUDIOCODEC_MODE_DECODER);
  Pcm ours;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Only the bare Opus packet goes into the Ogg file.
    packets.emplace_back(bodies[i].begin() + 24, bodies[i].end());
    short pcm[1920];
    int bytes = sizeof pcm;
    // Consecutive frame numbers from 1 leave no gaps, so each call returns 0 and plays exactly one
    // packet.
    ASSERT_EQ(AudioCodec_DecEx(dec.get(), bodies[i].data(), static_cast<int>(bodies[i].size()), static_cast<int>(i + 1),
                               pcm, &bytes),
              0);
    ours.insert(ours.end(), pcm, pcm + bytes / 2);
  }
  testmedia::TempDir dir;
  write_ogg(dir.file("speech.ogg"), packets);
  // "-c:a opus" before -i picks ffmpeg's native Opus decoder. Its output is resampled to 16 kHz
  // mono raw s16le.
  ASSERT_EQ(testmedia::run("ffmpeg -loglevel error -y -c:a opus -i '" + dir.file("speech.ogg") +
                           "' -ar 16000 -ac 1 -f s16le '" + dir.file("ffmpeg.raw") + "'"),
            0);
  const Pcm theirs = testmedia::read_pcm(dir.file("ffmpeg.raw"));
  ASSERT_GT(theirs.size(), ours.size() / 2);
  // Lags of up to 64 samples either way absorb the different start delays of the two decoders.
  const double snr = testmedia::best_snr_db(ours, theirs, 64);
  EXPECT_GE(snr, 30.0);
  std::printf("Opus: our decode against ffmpeg's native decoder: %.1f dB\n", snr);
}
