// The capturers' rate converter for every pair against libswresample at its defaults and
// libsoxr at high quality, in the same run: real-time factor (seconds of mono audio per
// second of CPU, counter "rtf"), each pushed 10 ms at a time as a device delivers it.
// Beside it (counter "snr_db"), the signal-to-noise-and-distortion ratio of each one's
// output: four tones below 0.9 times the lower Nyquist frequency are fitted (amplitude and
// phase free, so the filters' delays do not count), everything else is noise, including a
// fifth tone above the output's Nyquist frequency on the downsampling pairs that should
// vanish.
#include <benchmark/benchmark.h>
#include <soxr.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "rateconverter/rate_converter.h"

namespace {

using Pcm = std::vector<std::int16_t>;

constexpr double kSeconds = 2.0;
struct Pair {
  int in, out;
};
constexpr Pair kPairs[] = {{44100, 48000}, {8000, 48000},  {16000, 48000}, {32000, 48000},
                           {48000, 8000},  {48000, 32000}, {44100, 8000},  {44100, 16000}};

std::vector<double> tones_of(Pair p) {
  const double nyquist = std::min(p.in, p.out) / 2.0;
  return {0.08 * nyquist, 0.26 * nyquist, 0.53 * nyquist, 0.87 * nyquist};
}

Pcm signal(Pair p) {
  std::vector<double> f = tones_of(p);
  if (p.out < p.in) f.push_back(1.15 * p.out / 2.0);  // must not come through
  Pcm x(static_cast<std::size_t>(kSeconds * p.in));
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = 0;
    for (double hz : f) v += 5000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / p.in + hz);
    x[i] = static_cast<std::int16_t>(std::lround(v));
  }
  return x;
}

// Least squares over sine and cosine of every tone: 10·log10(fitted power / residual power)
// over the output after its first and before its last 0.2 s.
double sinad_db(const Pcm& y, Pair p) {
  const std::vector<double> f = tones_of(p);
  const std::size_t from = static_cast<std::size_t>(0.2 * p.out), to = y.size() - from;
  const std::size_t k = 2 * f.size();
  std::vector<double> ata(k * k, 0.0), aty(k, 0.0), row(k);
  for (std::size_t i = from; i < to; ++i) {
    for (std::size_t j = 0; j < f.size(); ++j) {
      const double w = 2 * std::numbers::pi * f[j] * static_cast<double>(i) / p.out;
      row[2 * j] = std::sin(w);
      row[2 * j + 1] = std::cos(w);
    }
    for (std::size_t a = 0; a < k; ++a) {
      aty[a] += row[a] * y[i];
      for (std::size_t b = 0; b < k; ++b) ata[a * k + b] += row[a] * row[b];
    }
  }
  // Gaussian elimination of the normal equations.
  std::vector<double> c = aty;
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a + 1; b < k; ++b) {
      const double m = ata[b * k + a] / ata[a * k + a];
      for (std::size_t d = a; d < k; ++d) ata[b * k + d] -= m * ata[a * k + d];
      c[b] -= m * c[a];
    }
  }
  for (std::size_t a = k; a-- > 0;) {
    for (std::size_t b = a + 1; b < k; ++b) c[a] -= ata[a * k + b] * c[b];
    c[a] /= ata[a * k + a];
  }
  double fit_power = 0, noise_power = 0;
  for (std::size_t i = from; i < to; ++i) {
    double v = 0;
    for (std::size_t j = 0; j < f.size(); ++j) {
      const double w = 2 * std::numbers::pi * f[j] * static_cast<double>(i) / p.out;
      v += c[2 * j] * std::sin(w) + c[2 * j + 1] * std::cos(w);
    }
    fit_power += v * v;
    noise_power += (y[i] - v) * (y[i] - v);
  }
  return 10 * std::log10(fit_power / noise_power);
}

// Each converter: the whole input in 10-ms pushes, everything it gives out.
Pcm ours(Pair p, const Pcm& in) {
  RateConverter* c = nullptr;
  RateConverter_Create(&c, 1, 2, p.in, 1, 2, p.out, 10);
  Pcm out;
  out.reserve(in.size() * static_cast<std::size_t>(p.out) / static_cast<std::size_t>(p.in) + 1024);
  Pcm block(static_cast<std::size_t>(p.out / 100));
  const std::size_t chunk = static_cast<std::size_t>(p.in / 100);
  for (std::size_t at = 0; at + chunk <= in.size(); at += chunk) {
    RateConverter_Push(c, in.data() + at, static_cast<int>(chunk * 2));
    int bytes = static_cast<int>(block.size() * 2);
    while (RateConverter_Pull(c, block.data(), &bytes) == 0) out.insert(out.end(), block.begin(), block.end());
  }
  RateConverter_Destroy(c);
  return out;
}

Pcm swresample(Pair p, const Pcm& in) {
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, p.out, &mono, AV_SAMPLE_FMT_S16, p.in, 0, nullptr);
  swr_init(swr);
  Pcm out(in.size() * static_cast<std::size_t>(p.out) / static_cast<std::size_t>(p.in) + 1024);
  std::size_t made = 0;
  const std::size_t chunk = static_cast<std::size_t>(p.in / 100);
  for (std::size_t at = 0; at + chunk <= in.size(); at += chunk) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data() + at);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + made);
    const int n = swr_convert(swr, &dst, static_cast<int>(out.size() - made), &src, static_cast<int>(chunk));
    if (n > 0) made += static_cast<std::size_t>(n);
  }
  swr_free(&swr);
  out.resize(made);
  return out;
}

Pcm soxr_hq(Pair p, const Pcm& in) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(p.in, p.out, 1, nullptr, &io, &q, nullptr);
  Pcm out(in.size() * static_cast<std::size_t>(p.out) / static_cast<std::size_t>(p.in) + 1024);
  std::size_t made = 0;
  const std::size_t chunk = static_cast<std::size_t>(p.in / 100);
  for (std::size_t at = 0; at + chunk <= in.size(); at += chunk) {
    std::size_t used = 0, done = 0;
    soxr_process(s, in.data() + at, chunk, &used, out.data() + made, out.size() - made, &done);
    made += done;
  }
  soxr_delete(s);
  out.resize(made);
  return out;
}

using Converter = Pcm (*)(Pair, const Pcm&);

void run(benchmark::State& state, Converter convert, Pair p) {
  const Pcm in = signal(p);
  const double snr = sinad_db(convert(p, in), p);
  for (auto _ : state) {
    Pcm out = convert(p, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rtf"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["snr_db"] = snr;
}

const bool registered = [] {
  const std::pair<const char*, Converter> converters[] = {
      {"ours", ours}, {"swresample", swresample}, {"soxr_hq", soxr_hq}};
  for (const Pair& p : kPairs)
    for (const auto& [name, convert] : converters)
      benchmark::RegisterBenchmark(
          (std::string("RateConverter/") + std::to_string(p.in) + "_to_" + std::to_string(p.out) + "/" + name).c_str(),
          [convert, p](benchmark::State& st) { run(st, convert, p); })
          ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
