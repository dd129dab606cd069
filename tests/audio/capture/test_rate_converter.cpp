// The rate converter: its filter design per pair, its refusals, the buffer bounds, tones
// through every pair, stereo input and how soon the first block comes. The sample-exact
// comparison with the block algorithm and with soxr is check_rate_converter.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "rateconverter/rate_converter.h"
#include "rateconverter/resampler_filter.h"

namespace {

using Pcm = std::vector<std::int16_t>;

struct Converter {
  RateConverter* c = nullptr;
  ~Converter() { RateConverter_Destroy(c); }
};

// in: interleaved frames of in_ch channels, pushed 10 ms at a time; every whole block pulled.
Pcm convert(int in_rate, int out_rate, int in_ch, int out_ch, const Pcm& in) {
  Converter conv;
  EXPECT_EQ(RateConverter_Create(&conv.c, in_ch, 2, in_rate, out_ch, 2, out_rate, 10), 0);
  Pcm out, block(static_cast<std::size_t>(out_rate / 100 * out_ch));
  const std::size_t chunk = static_cast<std::size_t>(in_rate / 100 * in_ch);
  for (std::size_t at = 0; at < in.size(); at += chunk) {
    const std::size_t n = std::min(chunk, in.size() - at);
    EXPECT_EQ(RateConverter_Push(conv.c, in.data() + at, static_cast<int>(n * 2)), 0);
    for (;;) {
      int bytes = static_cast<int>(block.size() * 2);
      if (RateConverter_Pull(conv.c, block.data(), &bytes) != 0) break;
      out.insert(out.end(), block.begin(), block.end());
    }
  }
  return out;
}

Pcm tone(double hz, int rate, double seconds, double amplitude) {
  Pcm x(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
  return x;
}

// Amplitude of the component at hz (least squares over sine and cosine) and the RMS of
// everything else, over x[from..].
struct Fit {
  double amplitude = 0, residual_rms = 0;
};
Fit fit_tone(const Pcm& x, std::size_t from, double hz, int rate) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t i = from; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * hz * i / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double res = 0;
  for (std::size_t i = from; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * hz * i / rate;
    const double e = x[i] - (a * std::sin(w) + b * std::cos(w));
    res += e * e;
  }
  return {std::hypot(a, b), std::sqrt(res / static_cast<double>(x.size() - from))};
}

double rms(const Pcm& x, std::size_t from) {
  double s = 0;
  for (std::size_t i = from; i < x.size(); ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(x.size() - from));
}

struct Pair {
  int in, out, L, M, N, T, block_in, block_out;
};
// N and T follow from the single-precision design (e.g. 6.6 / Δ is 1055.99... for L 4,
// M 24, so K is 131, not 132); the blocks are those of the block form.
constexpr Pair kPairs[] = {
    {44100, 48000, 160, 147, 6721, 43, 23520, 25600}, {8000, 48000, 24, 4, 1009, 43, 1536, 9216},
    {16000, 48000, 24, 8, 1009, 43, 1536, 4608},      {32000, 48000, 24, 16, 1009, 43, 1536, 2304},
    {48000, 8000, 4, 24, 1049, 263, 1536, 256},       {48000, 32000, 16, 24, 1025, 65, 1536, 1024},
    {44100, 8000, 80, 441, 19361, 243, 35280, 6400},  {44100, 16000, 160, 441, 19201, 121, 70560, 25600},
};

}  // namespace

TEST(RateConverter, EveryPairHasItsFilterDesign) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(std::to_string(p.in) + " -> " + std::to_string(p.out));
    Converter conv;
    ASSERT_EQ(RateConverter_Create(&conv.c, 1, 2, p.in, 1, 2, p.out, 60), 0);
    const rateconv::FilterDesign& d = rateconv::filter_of(conv.c)->design();
    EXPECT_EQ(d.L, p.L);
    EXPECT_EQ(d.M, p.M);
    EXPECT_EQ(d.N, p.N);
    EXPECT_EQ(d.T, p.T);
    EXPECT_EQ(d.block_in, p.block_in);
    EXPECT_EQ(d.block_out, p.block_out);
    // A symmetric prototype and unity gain at DC in every phase.
    for (int n = 0; n < d.N; ++n) ASSERT_EQ(d.h[n], d.h[d.N - 1 - n]);
    for (int ph = 0; ph < d.L; ++ph) {
      double sum = 0;
      for (int j = 0; j < d.T; ++j) sum += d.table[ph * d.T + j];
      EXPECT_NEAR(sum, 1.0, 2e-3) << "phase " << ph;
    }
  }
}

TEST(RateConverter, RefusesWhatItCannotDo) {
  struct Case {
    int in_ch, in_bps, in_rate, out_ch, out_bps, out_rate, block_ms, result;
  } cases[] = {
      {1, 2, 48000, 1, 2, 16000, 60, -3},  // no 48000 -> 16000 entry
      {1, 2, 22050, 1, 2, 8000, 60, -3},  {1, 2, 8000, 1, 2, 44100, 60, -3},    {1, 1, 48000, 1, 2, 8000, 60, -1},
      {1, 2, 48000, 1, 4, 8000, 60, -1},  {3, 2, 48000, 1, 2, 8000, 60, -2},    {1, 2, 48000, 0, 2, 8000, 60, -2},
      {1, 2, 48000, 1, 2, 8000, 0, -3},   {1, 2, 8000, 1, 2, 8000, 600000, -3}, {2, 2, 8000, 1, 2, 8000, 60, 0},
      {1, 2, 8000, 2, 2, 48000, 60, 0},
  };
  for (const Case& c : cases) {
    Converter conv;
    EXPECT_EQ(RateConverter_Create(&conv.c, c.in_ch, c.in_bps, c.in_rate, c.out_ch, c.out_bps, c.out_rate, c.block_ms),
              c.result)
        << c.in_rate << " -> " << c.out_rate << ", channels " << c.in_ch << "/" << c.out_ch;
  }
  int bytes = 960;
  Pcm buf(480);
  EXPECT_EQ(RateConverter_Push(nullptr, buf.data(), 960), -1);
  EXPECT_EQ(RateConverter_Pull(nullptr, buf.data(), &bytes), -1);
}

// The room a push needs is foreseen exactly: the buffer bound rests on it.
TEST(RateConverter, OutputCountIsForeseenExactly) {
  for (const Pair& p : kPairs) {
    auto f = rateconv::ResamplerFilter::create(p.L, p.M, 1, 1000);
    ASSERT_TRUE(f);
    Pcm in(1000, 100), out(16 * 1000 + 16);
    unsigned chunk = 1;
    for (int i = 0; i < 300; ++i) {
      chunk = (chunk * 193 + 71) % 1000 + 1;
      const std::size_t foreseen = f->outputs_for(chunk);
      ASSERT_EQ(f->process(in.data(), chunk, out.data()), foreseen) << p.in << " -> " << p.out << ", push " << i;
    }
  }
}

// Equal rates pass the bytes as they are; a pull with too little room takes nothing; a push
// split inside a frame is joined up.
TEST(RateConverter, EqualRatesPassTheDataInBlocks) {
  Converter conv;
  ASSERT_EQ(RateConverter_Create(&conv.c, 1, 2, 8000, 1, 2, 8000, 60), 0);
  Pcm in(480 * 2);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i * 37 - 9000);
  const auto* bytes_in = reinterpret_cast<const std::uint8_t*>(in.data());
  ASSERT_EQ(RateConverter_Push(conv.c, bytes_in, 301), 0);  // half a sample at the end
  Pcm out(480);
  int bytes = 960;
  EXPECT_EQ(RateConverter_Pull(conv.c, out.data(), &bytes), 1);
  ASSERT_EQ(RateConverter_Push(conv.c, bytes_in + 301, 1920 - 301), 0);
  bytes = 640;
  EXPECT_EQ(RateConverter_Pull(conv.c, out.data(), &bytes), -2);
  for (int block = 0; block < 2; ++block) {
    bytes = 960;
    ASSERT_EQ(RateConverter_Pull(conv.c, out.data(), &bytes), 0);
    EXPECT_EQ(bytes, 960);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin() + block * 480));
  }
  EXPECT_EQ(RateConverter_Pull(conv.c, out.data(), &bytes), 1);
}

// Nobody pulls: a push whose output would not fit the 4 MiB buffer is refused whole, and a
// pull makes room again.
TEST(RateConverter, OutputBufferIsBounded) {
  struct Case {
    int in_rate, out_rate, result;
  } cases[] = {{8000, 8000, -2}, {8000, 48000, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out_rate);
    Converter conv;
    ASSERT_EQ(RateConverter_Create(&conv.c, 1, 2, c.in_rate, 1, 2, c.out_rate, 10), 0);
    const std::size_t capacity = 2u << 20;  // samples
    const int ratio = c.out_rate / c.in_rate;
    Pcm in(capacity / static_cast<std::size_t>(ratio), 1000);
    ASSERT_EQ(RateConverter_Push(conv.c, in.data(), static_cast<int>(in.size() * 2)), 0);
    // What is left over fits less than one more input sample's output.
    std::int16_t one = 1000;
    EXPECT_EQ(RateConverter_Push(conv.c, &one, 2), c.result);
    Pcm block(static_cast<std::size_t>(c.out_rate / 100));
    int bytes = static_cast<int>(block.size() * 2);
    ASSERT_EQ(RateConverter_Pull(conv.c, block.data(), &bytes), 0);
    EXPECT_EQ(RateConverter_Push(conv.c, &one, 2), 0);
    std::size_t blocks = 1;
    while (RateConverter_Pull(conv.c, block.data(), &bytes) == 0) ++blocks;
    EXPECT_EQ(blocks, (in.size() + 1) * static_cast<std::size_t>(ratio) / block.size());
  }
}

// A 1-kHz tone keeps its level within 0.1 dB with everything else at least 60 dB below it,
// and a tone at 1.2 times the output's Nyquist frequency is at least 60 dB down.
TEST(RateConverter, TonesThroughEveryPair) {
  constexpr double kAmplitude = 12000;
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(std::to_string(p.in) + " -> " + std::to_string(p.out));
    const Pcm out = convert(p.in, p.out, 1, 1, tone(1000, p.in, 1.0, kAmplitude));
    const std::size_t settled = static_cast<std::size_t>(p.out / 5);
    ASSERT_GT(out.size(), 2 * settled);
    const Fit f = fit_tone(out, settled, 1000, p.out);
    EXPECT_NEAR(20 * std::log10(f.amplitude / kAmplitude), 0.0, 0.1);
    EXPECT_LT(20 * std::log10(f.residual_rms / (f.amplitude / std::sqrt(2.0))), -60.0);

    if (p.out >= p.in) continue;  // nothing above the output's Nyquist frequency reaches it
    const Pcm alias = convert(p.in, p.out, 1, 1, tone(0.6 * p.out, p.in, 1.0, kAmplitude));
    EXPECT_LT(20 * std::log10(rms(alias, settled) / (kAmplitude / std::sqrt(2.0))), -60.0);
  }
}

// Stereo going to mono keeps the left samples before filtering: a left-only tone comes out
// as from a mono device, a right-only tone not at all.
TEST(RateConverter, StereoInputKeepsTheLeftChannel) {
  for (int in_rate : {48000, 44100}) {
    SCOPED_TRACE(in_rate);
    const Pcm mono = tone(1000, in_rate, 0.5, 10000);
    Pcm left(mono.size() * 2, 0), right(mono.size() * 2, 0);
    for (std::size_t i = 0; i < mono.size(); ++i) left[2 * i] = right[2 * i + 1] = mono[i];
    const Pcm expected = convert(in_rate, 8000, 1, 1, mono);
    EXPECT_EQ(convert(in_rate, 8000, 2, 1, left), expected);
    const Pcm gone = convert(in_rate, 8000, 2, 1, right);
    EXPECT_EQ(gone.size(), expected.size());
    EXPECT_TRUE(std::all_of(gone.begin(), gone.end(), [](std::int16_t s) { return s == 0; }));
    // Two channels kept: each is filtered on its own.
    const Pcm both = convert(in_rate, 8000, 2, 2, right);
    ASSERT_EQ(both.size(), 2 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(both[2 * i] == 0 && both[2 * i + 1] == expected[i]);
  }
  // One channel to two: each sample on both sides.
  const Pcm up = convert(8000, 48000, 1, 2, tone(1000, 8000, 0.1, 10000));
  const Pcm mono_up = convert(8000, 48000, 1, 1, tone(1000, 8000, 0.1, 10000));
  ASSERT_EQ(up.size(), 2 * mono_up.size());
  for (std::size_t i = 0; i < mono_up.size(); ++i) ASSERT_TRUE(up[2 * i] == mono_up[i] && up[2 * i + 1] == mono_up[i]);
}

// The filter runs on what has come: 10 ms of 44.1-kHz input give a 10-ms block at once
// (the block form would wait 0.8 or 1.6 s for B_in samples).
TEST(RateConverter, FirstBlockComesWithinTenMilliseconds) {
  for (int out_rate : {8000, 16000}) {
    Converter conv;
    ASSERT_EQ(RateConverter_Create(&conv.c, 2, 2, 44100, 1, 2, out_rate, 10), 0);
    const Pcm in(441 * 2, 3000);
    ASSERT_EQ(RateConverter_Push(conv.c, in.data(), static_cast<int>(in.size() * 2)), 0);
    Pcm out(static_cast<std::size_t>(out_rate / 100));
    int bytes = static_cast<int>(out.size() * 2);
    EXPECT_EQ(RateConverter_Pull(conv.c, out.data(), &bytes), 0) << out_rate;
  }
}
