#include "rateconverter/resampler_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

namespace rateconv {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr int kLanes = 16;  // partial sums of the dot product: two vectors of eight

// The zeroth-order modified Bessel function, summed until a term adds at most 1e-16 of the sum.
float bessel_i0(float x) {
  float sum = 1.0f, term = 1.0f;
  const float half = x / 2.0f;
  for (int k = 1; k < 500; ++k) {
    term *= half / static_cast<float>(k);
    const float sq = term * term;
    sum += sq;
    if (sq <= 1e-16f * sum) break;
  }
  return sum;
}

float window_at(Window window, int n, int N) {
  const float x = static_cast<float>(n) / static_cast<float>(N - 1);
  switch (window) {
    case Window::Blackman:
      return 0.42f - 0.5f * std::cos(2.0f * kPi * x) + 0.08f * std::cos(4.0f * kPi * x);
    case Window::Hamming:
      return 0.54f - 0.46f * std::cos(2.0f * kPi * x);
    case Window::Kaiser: {
      constexpr float kBeta = 8.96f;  // 90 dB
      const float t = 2.0f * x - 1.0f;
      return bessel_i0(kBeta * std::sqrt(std::max(0.0f, 1.0f - t * t))) / bessel_i0(kBeta);
    }
  }
  return 0.0f;
}

int length_estimate(Window window, float delta) {
  switch (window) {
    case Window::Blackman:
      return static_cast<int>(6.6f / delta);
    case Window::Hamming:
      return static_cast<int>(6.2f / delta);
    case Window::Kaiser: {
      constexpr float kAttenuation = 90.0f;
      if (kAttenuation <= 21.0f) return static_cast<int>(1.8444f / delta);
      return static_cast<int>((kAttenuation - 7.95f) * 2.0f / (delta * 14.36f));
    }
  }
  return 0;
}

inline std::int16_t to_sample(float y) {
  if (y >= 32767.0f) return 32767;
  if (y <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(y);  // toward zero
}

// Eight floats; two SSE registers, or one AVX register in the clone below.
typedef float Vec8 __attribute__((vector_size(32)));

// Every output whose newest input sample has arrived, for one channel: the history holds
// `fill` samples, pos and phase those of the next output; out advances by `stride`. Built
// twice, for the baseline processor and for one with AVX2 and FMA, chosen at load time;
// the partial sums differ from a sequential sum only in their order.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer instruments the clones' resolver, which runs before its runtime is up.
#define TW_FILTER_CLONES
#else
#define TW_FILTER_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
TW_FILTER_CLONES std::size_t filter_run(const float* history, std::size_t fill, std::size_t* pos_io, int* phase_io,
                                        const float* rows, int taps, const int* step, int L, float gain,
                                        std::int16_t* out, std::size_t stride) {
  std::size_t pos = *pos_io, made = 0;
  int phase = *phase_io;
  const std::size_t back = static_cast<std::size_t>(taps - 1);
  while (pos < fill) {
    const float* x = history + (pos - back);
    const float* c = rows + static_cast<std::size_t>(phase) * static_cast<std::size_t>(taps);
    Vec8 a = {}, b = {}, xa, xb, ca, cb;
    for (int j = 0; j < taps; j += kLanes) {
      std::memcpy(&xa, x + j, sizeof xa);
      std::memcpy(&xb, x + j + 8, sizeof xb);
      std::memcpy(&ca, c + j, sizeof ca);
      std::memcpy(&cb, c + j + 8, sizeof cb);
      a += xa * ca;
      b += xb * cb;
    }
    const Vec8 s = a + b;
    const float y = (((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]))) * gain;
    out[made * stride] = to_sample(y);
    pos += static_cast<std::size_t>(step[phase]);
    phase = phase + 1 == L ? 0 : phase + 1;
    ++made;
  }
  *pos_io = pos;
  *phase_io = phase;
  return made;
}

}  // namespace

int design_filter(int L, int M, float gain, Window window, FilterDesign* out) {
  if (L <= 0 || M <= 0 || 16 * L < M || L > 16 * M) return -1;
  const int wide = std::max(L, M);
  // The cut-off is a fraction of the upsampled signal's Nyquist frequency.
  const float fc = 1.0f / static_cast<float>(wide);
  const float delta = 0.15f * fc;
  const int K = length_estimate(window, delta) / (2 * L);
  if (K < 1) return -1;

  FilterDesign d;
  d.L = L;
  d.M = M;
  d.gain = gain;
  d.N = 2 * K * L + 1;
  d.T = d.N / L + 1;
  const int centre = (d.N - 1) / 2;
  d.h.assign(static_cast<std::size_t>(d.N), 0.0f);
  for (int n = 0; n <= centre; ++n) {
    const int offset = n - centre;
    float sinc;
    if (offset == 0) {
      sinc = 1.0f;
    } else if (offset % wide == 0) {
      sinc = 0.0f;  // fc·offset is a whole number
    } else {
      const float x = fc * static_cast<float>(offset);
      sinc = std::sin(kPi * x) / (kPi * x);
    }
    const float tap = fc * sinc * window_at(window, n, d.N);
    d.h[static_cast<std::size_t>(n)] = tap;
    d.h[static_cast<std::size_t>(d.N - 1 - n)] = tap;
  }
  d.table.assign(static_cast<std::size_t>(L) * static_cast<std::size_t>(d.T), 0.0f);
  for (int p = 0; p < L; ++p) {
    const int first = static_cast<int>((static_cast<long long>(p) * M) % L);
    for (int j = 0; j < d.T; ++j) {
      const long long at = static_cast<long long>(j) * L + first;
      if (at < d.N)
        d.table[static_cast<std::size_t>(p) * static_cast<std::size_t>(d.T) + static_cast<std::size_t>(j)] =
            static_cast<float>(L) * d.h[static_cast<std::size_t>(at)];
    }
  }
  long long block = static_cast<long long>(L) * M / std::gcd(L, M);
  while (block < 1024) block *= 2;
  d.block_in = static_cast<int>(block);
  d.block_out = static_cast<int>(block * L / M);
  *out = std::move(d);
  return 0;
}

std::unique_ptr<ResamplerFilter> ResamplerFilter::create(int L, int M, int channels, std::size_t max_frames) {
  if (channels < 1 || max_frames < 1) return nullptr;
  FilterDesign d;
  if (design_filter(L, M, 1.0f, Window::Blackman, &d) != 0) return nullptr;
  try {
    return std::unique_ptr<ResamplerFilter>(new ResamplerFilter(std::move(d), channels, max_frames));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ResamplerFilter::ResamplerFilter(FilterDesign design, int channels, std::size_t max_frames)
    : design_(std::move(design)), channels_(channels), max_frames_(max_frames) {
  const int L = design_.L, M = design_.M, T = design_.T;
  taps_ = (T + kLanes - 1) / kLanes * kLanes;
  // Rows run forward over the history: tap k of phase p meets the sample k before the newest.
  rows_.assign(static_cast<std::size_t>(L) * static_cast<std::size_t>(taps_), 0.0f);
  for (int p = 0; p < L; ++p)
    for (int k = 0; k < T; ++k)
      rows_[static_cast<std::size_t>(p * taps_ + taps_ - 1 - k)] =
          design_.table[static_cast<std::size_t>(p) * static_cast<std::size_t>(T) + static_cast<std::size_t>(k)];
  step_.resize(static_cast<std::size_t>(L));
  for (int p = 0; p < L; ++p)
    step_[static_cast<std::size_t>(p)] =
        static_cast<int>((static_cast<long long>(p + 1) * M) / L - (static_cast<long long>(p) * M) / L);
  // Zeros stand for the samples before the first input.
  const std::size_t lead = static_cast<std::size_t>(taps_ - 1);
  history_.assign(static_cast<std::size_t>(channels), std::vector<float>(lead + max_frames_, 0.0f));
  fill_ = lead;
  pos_ = lead;
}

std::size_t ResamplerFilter::outputs_for(std::size_t frames) const {
  // Output k from now (phase p, position pos) needs history index
  // pos + floor((p + k)·M / L) − floor(p·M / L); it is made when that index is below the
  // fill, i.e. for (p + k)·M < R·L with R = fill − pos + floor(p·M / L).
  const long long L = design_.L, M = design_.M, p = phase_;
  const long long end = static_cast<long long>(fill_ + frames) - static_cast<long long>(pos_);
  if (end <= 0) return 0;
  const long long r = end + p * M / L;
  const long long made = (r * L + M - 1) / M - p;
  return made > 0 ? static_cast<std::size_t>(made) : 0;
}

std::size_t ResamplerFilter::process(const std::int16_t* in, std::size_t frames, std::int16_t* out) {
  frames = std::min(frames, max_frames_);
  const std::size_t ch = static_cast<std::size_t>(channels_);
  for (std::size_t c = 0; c < ch; ++c) {
    float* h = history_[c].data() + fill_;
    for (std::size_t i = 0; i < frames; ++i) h[i] = static_cast<float>(in[i * ch + c]);
  }
  fill_ += frames;

  // The channels share the output positions and phases.
  std::size_t made = 0, pos = pos_;
  int phase = phase_;
  for (std::size_t c = 0; c < ch; ++c) {
    pos = pos_;
    phase = phase_;
    made = filter_run(history_[c].data(), fill_, &pos, &phase, rows_.data(), taps_, step_.data(), design_.L,
                      design_.gain, out + c, ch);
  }
  pos_ = pos;
  phase_ = phase;

  // Keep only what later outputs reach back to.
  const std::size_t back = static_cast<std::size_t>(taps_ - 1);
  const std::size_t drop = std::min(pos_ - back, fill_);
  if (drop > 0) {
    for (auto& h : history_) std::memmove(h.data(), h.data() + drop, (fill_ - drop) * sizeof(float));
    fill_ -= drop;
    pos_ -= drop;
  }
  return made;
}

}  // namespace rateconv
