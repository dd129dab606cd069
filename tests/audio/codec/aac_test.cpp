// The AAC-LC decoder: ffmpeg-encoded fixtures against faad, crafted headers against the
// decoder's codes, several blocks per frame, ADIF, and AAC through the decoder set.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aac/aac_headers.h"
#include "aac/bits.h"
#include "audiocodec/aac_decoder.h"
#include "audiocodec/audio_frame_decoder.h"
#include "frame_builders.h"

using testframes::Bytes;
using testframes::Pcm;

namespace {

struct AacDeleter {
  void operator()(AacDecoder* d) const { AacDecoder_Destroy(d); }
};
using Aac = std::unique_ptr<AacDecoder, AacDeleter>;

// An ADTS file made by ffmpeg's AAC encoder from `source` (an ffmpeg input description).
Bytes make_aac(const std::string& source, const std::string& options) {
  testmedia::TempDir dir;
  const std::string out = dir.file("out.aac");
  // Without perceptual noise substitution: its noise is random, so no two decoders agree on it.
  EXPECT_EQ(testmedia::run("ffmpeg -loglevel error -y " + source + " " + options + " -c:a aac -aac_pns 0 -f adts '" +
                           out + "'"),
            0);
  return testmedia::read_file(out);
}

std::string speech_wav(const testmedia::TempDir& dir, int rate) {
  const std::string path = dir.file("speech.raw");
  testmedia::write_pcm(path, testmedia::speech(rate));
  return "-f s16le -ar " + std::to_string(rate) + " -ac 1 -i '" + path + "'";
}

// The ADTS frames of a file, each whole.
std::vector<Bytes> adts_frames(const Bytes& file) {
  std::vector<Bytes> frames;
  for (std::size_t at = 0; at + 7 <= file.size();) {
    const std::size_t len = ((file[at + 3] & 3u) << 11) | (file[at + 4] << 3) | (file[at + 5] >> 5);
    if (len < 7 || at + len > file.size()) break;
    frames.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + len));
    at += len;
  }
  return frames;
}

// Decodes a whole input with one state: every block's interleaved output.
Pcm decode_all(AacDecoder* d, const Bytes& input, int* calls = nullptr, int* channels = nullptr) {
  const std::uint8_t* in = input.data();
  int left = static_cast<int>(input.size());
  Pcm out;
  int n = 0;
  while (left > 0) {
    short pcm[2048];
    const int r = AacDecoder_DecodeFrame(d, &in, &left, pcm);
    if (r != 0) break;
    std::uint32_t info[AAC_INFO_COUNT];
    AacDecoder_GetFrameFormat(d, info);
    out.insert(out.end(), pcm, pcm + info[AAC_INFO_OUTPUT_SAMPLES]);
    if (channels) *channels = static_cast<int>(info[AAC_INFO_CHANNELS]);
    ++n;
  }
  if (calls) *calls = n;
  return out;
}

// faad's decoding of the frames of an ADTS file, handed to it in an MP4 file whose
// AudioSpecificConfig says that no spectral band replication follows: from ADTS alone,
// faad assumes it at 24 kHz and below and doubles the output rate. faad writes mono as
// two equal channels.
Pcm faad_decode(const Bytes& file, int channels) {
  const auto frames = adts_frames(file);
  const unsigned sampling_index = (frames.at(0)[2] >> 2) & 0x0F;
  const auto asc = audiocodec::aac::audio_specific_config(sampling_index, static_cast<unsigned>(channels));
  testmedia::TempDir dir;
  const std::string m4a = dir.file("in.m4a");
  AVFormatContext* oc = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "ipod", m4a.c_str()), 0);
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_AAC;
  st->codecpar->sample_rate = static_cast<int>(audiocodec::aac::sampling_rate(sampling_index));
  av_channel_layout_default(&st->codecpar->ch_layout, channels);
  st->codecpar->frame_size = 1024;
  st->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(st->codecpar->extradata, asc.data(), asc.size());
  st->codecpar->extradata_size = static_cast<int>(asc.size());
  st->time_base = {1, st->codecpar->sample_rate};
  EXPECT_GE(avio_open(&oc->pb, m4a.c_str(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(avformat_write_header(oc, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t head = (frames[i][1] & 1) ? 7 : 9;
    EXPECT_GE(av_new_packet(pkt, static_cast<int>(frames[i].size() - head)), 0);
    std::memcpy(pkt->data, frames[i].data() + head, frames[i].size() - head);
    pkt->pts = pkt->dts = static_cast<std::int64_t>(i) * 1024;
    pkt->duration = 1024;
    pkt->stream_index = st->index;
    EXPECT_GE(av_write_frame(oc, pkt), 0);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_write_trailer(oc);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  EXPECT_EQ(testmedia::run("faad -q -b 1 -f 2 -o '" + dir.file("out.raw") + "' '" + m4a + "'"), 0);
  Pcm both = testmedia::read_pcm(dir.file("out.raw"));
  if (channels == 2) return both;
  Pcm left(both.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = both[2 * i];
  return left;
}

// The best SNR with `test` shifted by whole blocks (decoders differ in the priming block
// they output) and a few samples around each.
double aligned_snr(const Pcm& ref, const Pcm& test, int channels) {
  double best = -1e9;
  for (int blocks = -2; blocks <= 2; ++blocks) {
    for (int d = -4; d <= 4; ++d) {
      const long lag = (blocks * 1024L + d) * channels;
      const std::size_t a = lag > 0 ? static_cast<std::size_t>(lag) : 0;
      const std::size_t b = lag < 0 ? static_cast<std::size_t>(-lag) : 0;
      if (a >= ref.size() || b >= test.size()) continue;
      best = std::max(best, testmedia::snr_db(Pcm(ref.begin() + static_cast<long>(a), ref.end()),
                                              Pcm(test.begin() + static_cast<long>(b), test.end())));
    }
  }
  return best;
}

// Rewrites header fields of an ADTS frame.
Bytes with_profile(Bytes f, unsigned profile) {
  f[2] = static_cast<std::uint8_t>((f[2] & 0x3F) | (profile << 6));
  return f;
}
Bytes with_sampling_index(Bytes f, unsigned index) {
  f[2] = static_cast<std::uint8_t>((f[2] & 0xC3) | (index << 2));
  return f;
}
Bytes with_channel_config(Bytes f, unsigned config) {
  f[2] = static_cast<std::uint8_t>((f[2] & 0xFE) | (config >> 2));
  f[3] = static_cast<std::uint8_t>((f[3] & 0x3F) | ((config & 3) << 6));
  return f;
}
Bytes with_frame_length(Bytes f, std::size_t len) {
  f[3] = static_cast<std::uint8_t>((f[3] & 0xFC) | (len >> 11));
  f[4] = static_cast<std::uint8_t>(len >> 3);
  f[5] = static_cast<std::uint8_t>((f[5] & 0x1F) | ((len & 7) << 5));
  return f;
}

// One unprotected ADTS frame carrying the raw blocks of `frames` (single-block frames).
Bytes multi_block_frame(const std::vector<Bytes>& frames) {
  Bytes out(frames[0].begin(), frames[0].begin() + 7);
  for (const Bytes& f : frames) out.insert(out.end(), f.begin() + 7, f.end());
  out = with_frame_length(out, out.size());
  out[6] = static_cast<std::uint8_t>((out[6] & 0xFC) | (frames.size() - 1));
  return out;
}

// The same with CRC protection: the header lists where blocks 2..n start (counted from
// the first block) and a 16-bit CRC follows the header and every block.
Bytes protected_multi_block_frame(const std::vector<Bytes>& frames) {
  const std::size_t n = frames.size();
  Bytes out(frames[0].begin(), frames[0].begin() + 7);
  out[1] &= 0xFE;  // protection_absent = 0
  std::size_t at = 0;
  std::vector<std::size_t> starts;
  for (const Bytes& f : frames) {
    starts.push_back(at);
    at += f.size() - 7 + 2;
  }
  for (std::size_t i = 1; i < n; ++i)
    out.insert(out.end(), {static_cast<std::uint8_t>(starts[i] >> 8), static_cast<std::uint8_t>(starts[i])});
  out.insert(out.end(), {0xAB, 0xCD});  // header CRC, not checked
  for (const Bytes& f : frames) {
    out.insert(out.end(), f.begin() + 7, f.end());
    out.insert(out.end(), {0x12, 0x34});  // block CRC, not checked
  }
  out = with_frame_length(out, out.size());
  out[6] = static_cast<std::uint8_t>((out[6] & 0xFC) | (n - 1));
  return out;
}

// An ADIF header (variable rate) with one program config element of one SCE (or one CPE).
Bytes adif_header(unsigned sampling_index, bool stereo, unsigned profile = 1, unsigned extra_sce = 0) {
  audiocodec::aac::BitWriter w;
  w.put(32, 0x41444946);
  w.put(1, 0);  // no copyright id
  w.put(2, 0);  // original/copy, home
  w.put(1, 1);  // variable rate: no buffer fullness
  w.put(23, 64000);
  w.put(4, 0);  // one program config element
  w.put(4, 0);  // element tag
  w.put(2, profile);
  w.put(4, sampling_index);
  w.put(4, 1 + extra_sce);  // front elements
  w.put(4, 0);
  w.put(4, 0);
  w.put(2, 0);
  w.put(3, 0);
  w.put(4, 0);
  w.put(3, 0);  // no mixdowns
  w.put(1, stereo ? 1 : 0);
  w.put(4, 0);
  for (unsigned i = 0; i < extra_sce; ++i) w.put(5, i + 1);
  w.align();
  w.put(8, 2);  // a comment of two bytes
  w.put(16, 0x6869);
  return w.bytes();
}

class AacFixtures : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testmedia::TempDir dir;
    mono16_ = new Bytes(make_aac(speech_wav(dir, 16000), "-b:a 32k"));
  }
  static void TearDownTestSuite() { delete mono16_; }
  static const Bytes& mono16() { return *mono16_; }

 private:
  static inline Bytes* mono16_ = nullptr;
};

}  // namespace

TEST(Aac, FixturesDecodeAsFaadDoes) {
  testmedia::TempDir dir;
  struct Case {
    const char* what;
    std::string source, options;
    int channels;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"mono 8 kHz", speech_wav(dir, 8000), "-b:a 16k", 1, 8000},
      {"mono 16 kHz", speech_wav(dir, 16000), "-b:a 32k", 1, 16000},
      {"mono 44.1 kHz", speech_wav(dir, 44100), "-b:a 64k", 1, 44100},
      {"stereo 44.1 kHz", speech_wav(dir, 44100) + " -f lavfi -i sine=frequency=660:sample_rate=44100:duration=3",
       "-filter_complex '[0:a][1:a]amerge=inputs=2' -b:a 96k", 2, 44100},
      {"click train", "-f lavfi -i \"aevalsrc='if(lt(mod(t\\,0.25)\\,0.002)\\,0.8\\,0)':s=16000:d=2\"", "-b:a 32k", 1,
       16000},
  };
  for (const Case& c : cases) {
    const Bytes file = make_aac(c.source, c.options);
    ASSERT_GT(file.size(), 1000u) << c.what;
    Aac d(AacDecoder_Create());
    int calls = 0, channels = 0;
    const Pcm ours = decode_all(d.get(), file, &calls, &channels);
    EXPECT_EQ(calls, static_cast<int>(adts_frames(file).size())) << c.what;
    EXPECT_EQ(channels, c.channels) << c.what;
    std::uint32_t info[AAC_INFO_COUNT];
    AacDecoder_GetFrameFormat(d.get(), info);
    EXPECT_EQ(info[AAC_INFO_CORE_RATE], c.rate) << c.what;
    EXPECT_EQ(info[AAC_INFO_OUTPUT_RATE], c.rate) << c.what;
    EXPECT_EQ(info[AAC_INFO_OUTPUT_SAMPLES], 1024u * c.channels) << c.what;
    EXPECT_EQ(info[AAC_INFO_PROFILE], 1u);
    EXPECT_EQ(info[AAC_INFO_BITS], 16u);
    const double snr = aligned_snr(faad_decode(file, c.channels), ours, c.channels);
    EXPECT_GE(snr, 50.0) << c.what;
    std::printf("AAC %s: against faad %.1f dB\n", c.what, snr);
  }
}

TEST_F(AacFixtures, CraftedHeadersGiveTheirCodes) {
  const auto frames = adts_frames(mono16());
  ASSERT_GT(frames.size(), 8u);
  const Bytes& f = frames[3];
  Bytes junk_then_frame = {0x00, 0x12, 0xFF, 0x00, 0x55};
  junk_then_frame.insert(junk_then_frame.end(), f.begin(), f.end());
  struct Case {
    const char* what;
    Bytes input;
    int result;
    int consumed;  // on success
  };
  const Case cases[] = {
      {"a whole frame", f, 0, static_cast<int>(f.size())},
      {"profile Main", with_profile(f, 0), AAC_ERR_ADTS, 0},
      {"profile LTP", with_profile(f, 3), AAC_ERR_ADTS, 0},
      {"sampling index 12", with_sampling_index(f, 12), AAC_ERR_ADTS, 0},
      {"5.1 (configuration 6)", with_channel_config(f, 6), AAC_ERR_CHANNELS, 0},
      {"junk before the sync word is skipped", junk_then_frame, 0, static_cast<int>(junk_then_frame.size())},
      {"frame length shorter than the header", with_frame_length(f, 6), AAC_ERR_ADTS, 0},
      {"frame length past the bytes there", with_frame_length(f, f.size() + 1), AAC_ERR_INPUT, 0},
      {"fewer than 32 bits", Bytes(f.begin(), f.begin() + 3), AAC_ERR_INPUT, 0},
      {"no sync word", Bytes(100, 0x11), AAC_ERR_INPUT, 0},
      {"configuration 0 without a channel", with_channel_config(f, 0), AAC_ERR_IMPLICIT, 0},
  };
  for (const Case& c : cases) {
    Aac d(AacDecoder_Create());
    const std::uint8_t* in = c.input.data();
    int left = static_cast<int>(c.input.size());
    short pcm[2048];
    EXPECT_EQ(AacDecoder_DecodeFrame(d.get(), &in, &left, pcm), c.result) << c.what;
    EXPECT_EQ(in - c.input.data(), c.consumed) << c.what;
    EXPECT_EQ(left, static_cast<int>(c.input.size()) - c.consumed) << c.what;
  }
  short pcm[2048];
  const std::uint8_t* in = f.data();
  int left = static_cast<int>(f.size());
  EXPECT_EQ(AacDecoder_DecodeFrame(nullptr, &in, &left, pcm), AAC_ERR_STATE);
  std::uint32_t info[AAC_INFO_COUNT] = {1, 2, 3};
  AacDecoder_GetFrameFormat(nullptr, info);
  EXPECT_EQ(info[1], 0u);

  const std::uint8_t sync[] = {0x00, 0xFF, 0xF1, 0xFF, 0xE0};
  EXPECT_EQ(AacDecoder_FindAdtsSync(sync, 5), 1);
  EXPECT_EQ(AacDecoder_FindAdtsSync(sync + 3, 2), -1);  // 0xFF 0xE0: top bits not all set
  EXPECT_EQ(AacDecoder_FindAdtsSync(sync + 1, 1), -1);  // n - 1 below 1
  EXPECT_EQ(AacDecoder_FindAdtsSync(sync + 1, 2), 0);
}

// Four raw data blocks in one ADTS frame need four calls, decode exactly as the same
// blocks in four frames, and move the input by each block's own length.
TEST_F(AacFixtures, EveryBlockOfAMultiBlockFrameIsDecoded) {
  const auto frames = adts_frames(mono16());
  const std::vector<Bytes> four(frames.begin() + 4, frames.begin() + 8);
  Bytes separate;
  for (const Bytes& f : frames) separate.insert(separate.end(), f.begin(), f.end());
  const Bytes multi = multi_block_frame(four);

  Aac ref(AacDecoder_Create());
  Bytes head_frames;
  for (std::size_t i = 0; i < 4; ++i) head_frames.insert(head_frames.end(), frames[i].begin(), frames[i].end());
  decode_all(ref.get(), head_frames);
  Bytes four_frames;
  for (const Bytes& f : four) four_frames.insert(four_frames.end(), f.begin(), f.end());
  const Pcm expected = decode_all(ref.get(), four_frames);

  Aac d(AacDecoder_Create());
  decode_all(d.get(), head_frames);
  const std::uint8_t* in = multi.data();
  int left = static_cast<int>(multi.size());
  Pcm got;
  int expected_left = static_cast<int>(multi.size()) - 7;
  for (int block = 0; block < 4; ++block) {
    short pcm[2048];
    ASSERT_EQ(AacDecoder_DecodeFrame(d.get(), &in, &left, pcm), 0) << "block " << block;
    expected_left -= static_cast<int>(four[static_cast<std::size_t>(block)].size()) - 7;
    EXPECT_EQ(left, expected_left) << "block " << block;
    got.insert(got.end(), pcm, pcm + 1024);
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(got, expected);

  // CRC-protected: the same blocks, found through the header's position table.
  Aac p(AacDecoder_Create());
  decode_all(p.get(), head_frames);
  const Bytes guarded = protected_multi_block_frame(four);
  int calls = 0;
  EXPECT_EQ(decode_all(p.get(), guarded, &calls), expected);
  EXPECT_EQ(calls, 4);

  // Through the decoder set, as one AAC item: all four blocks.
  AudioFrameDecoder* set = AudioFrameDecoder_Create();
  short* pcm = nullptr;
  const Bytes frame = testframes::variable_frame(2048, 6, {multi});
  EXPECT_EQ(AudioFrameDecoder_Decode(set, frame.data(), static_cast<int>(frame.size()), 0, &pcm), 4 * 2048);
  AudioFrameDecoder_Delete(set);
}

TEST_F(AacFixtures, AdifStreamsAndTheirHeaders) {
  const auto frames = adts_frames(mono16());
  Bytes adif = adif_header(8, false);
  Bytes adts;
  for (std::size_t i = 0; i < 10; ++i) {
    adif.insert(adif.end(), frames[i].begin() + 7, frames[i].end());
    adts.insert(adts.end(), frames[i].begin(), frames[i].end());
  }
  Aac a(AacDecoder_Create()), b(AacDecoder_Create());
  int calls = 0;
  const Pcm from_adif = decode_all(a.get(), adif, &calls);
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(from_adif, decode_all(b.get(), adts));

  // The stream stays ADIF: an ADTS header that ADTS reading refuses is not even read.
  const Bytes main_profile = with_profile(frames[10], 0);
  const std::uint8_t* in = main_profile.data();
  int left = static_cast<int>(main_profile.size());
  short pcm[2048];
  EXPECT_NE(AacDecoder_DecodeFrame(a.get(), &in, &left, pcm), AAC_ERR_ADTS);

  struct Case {
    const char* what;
    Bytes header;
    int result;
  };
  const Case cases[] = {
      {"profile Main", adif_header(8, false, 0), AAC_ERR_ADIF},
      {"sampling index 12", adif_header(12, false), AAC_ERR_ADIF},
      {"three channels", adif_header(8, true, 1, 1), AAC_ERR_CHANNELS},
      {"cut inside the header", Bytes(adif.begin(), adif.begin() + 8), AAC_ERR_INPUT},
  };
  for (const Case& c : cases) {
    Bytes input = c.header;
    input.insert(input.end(), frames[0].begin() + 7, frames[0].end());
    if (std::string(c.what) == "cut inside the header") input = c.header;
    Aac d(AacDecoder_Create());
    const std::uint8_t* p = input.data();
    int n = static_cast<int>(input.size());
    EXPECT_EQ(AacDecoder_DecodeFrame(d.get(), &p, &n, pcm), c.result) << c.what;
    EXPECT_EQ(p, input.data()) << c.what;
  }
}

// The decoder set: two AAC items decode both; stereo becomes the mean of its channels.
TEST(AacThroughTheSet, ItemsAndStereoDownmix) {
  testmedia::TempDir dir;
  const Bytes stereo = make_aac(speech_wav(dir, 16000) + " -f lavfi -i sine=frequency=500:sample_rate=16000:duration=3",
                                "-filter_complex '[0:a][1:a]amerge=inputs=2' -b:a 64k");
  const auto frames = adts_frames(stereo);
  ASSERT_GT(frames.size(), 20u);
  Aac ref(AacDecoder_Create());
  AudioFrameDecoder* set = AudioFrameDecoder_Create();
  for (std::size_t i = 0; i + 1 < 20; i += 2) {
    Pcm both;
    for (std::size_t k = i; k < i + 2; ++k) {
      const std::uint8_t* in = frames[k].data();
      int left = static_cast<int>(frames[k].size());
      short pcm[2048];
      ASSERT_EQ(AacDecoder_DecodeFrame(ref.get(), &in, &left, pcm), 0);
      both.insert(both.end(), pcm, pcm + 2048);
    }
    const Bytes frame = testframes::variable_frame(2048, 6, {frames[i], frames[i + 1]});
    short* pcm = nullptr;
    ASSERT_EQ(AudioFrameDecoder_Decode(set, frame.data(), static_cast<int>(frame.size()), 0, &pcm), 4096);
    for (std::size_t s = 0; s < 2048; ++s) {
      const int mean = (both[2 * s] + both[2 * s + 1]) / 2;
      ASSERT_NEAR(pcm[s], mean, 1) << "frame " << i << " sample " << s;
    }
  }
  // A broken item gives 2048 bytes of silence in its place.
  Bytes broken = frames[30];
  std::memset(broken.data() + 7, 0xA5, broken.size() - 7);
  const Bytes frame = testframes::variable_frame(2048, 6, {broken});
  short* pcm = nullptr;
  ASSERT_EQ(AudioFrameDecoder_Decode(set, frame.data(), static_cast<int>(frame.size()), 0, &pcm), 2048);
  EXPECT_EQ(Pcm(pcm, pcm + 1024), Pcm(1024, 0));
  AudioFrameDecoder_Delete(set);
}
