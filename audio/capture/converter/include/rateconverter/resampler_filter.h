// The polyphase windowed-sinc resampler of the rate converter: a rational factor L/M, a
// low-pass filter of its own design, single-precision arithmetic.
//
// The filter streams: every output sample is computed as soon as the newest input sample it
// needs has arrived, so input may come in blocks of any size (the converter hands it at most
// 10 ms at a time). The samples are those of the block computation with input blocks of
// B_in samples: output n is the sum over k < T of in[floor(n·M/L) − k] · P[n mod L][k], with
// zeros before the first input sample. Each channel has its own history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rateconv {

enum class Window { Blackman, Hamming, Kaiser };

// The designed filter: prototype taps h[0..N), the polyphase table of L rows × T taps
// (P[p][j] = L·h[j·L + (p·M mod L)], 0 past the end), and the block sizes of the block form.
struct FilterDesign {
  int L = 0, M = 0;
  int N = 0;  // prototype taps
  int T = 0;  // taps per phase
  int block_in = 0;
  int block_out = 0;
  float gain = 1.0f;
  std::vector<float> h;
  std::vector<float> table;  // L rows of T
};

// 0, or -1 when the ratio L/M lies outside 1/16..16 or the design has no taps. The Kaiser
// window is designed for 90 dB.
int design_filter(int L, int M, float gain, Window window, FilterDesign* out);

class ResamplerFilter {
 public:
  // Blackman design, gain 1; null when the design fails. max_frames: the most input frames
  // one process() call is given.
  static std::unique_ptr<ResamplerFilter> create(int L, int M, int channels, std::size_t max_frames);

  const FilterDesign& design() const { return design_; }
  int channels() const { return channels_; }

  // Output frames that process() would make of `frames` more input frames.
  std::size_t outputs_for(std::size_t frames) const;
  // Filters `frames` interleaved input frames (at most max_frames) and writes the output
  // frames it completes to `out` (room for outputs_for(frames) frames); their count.
  std::size_t process(const std::int16_t* in, std::size_t frames, std::int16_t* out);

  // Output counter for tests: the counter that the block form keeps from 0. Only its value
  // modulo L matters, and it must agree with the outputs made so far modulo L.
  void set_counter(std::uint64_t counter) {
    phase_ = static_cast<int>(counter % static_cast<std::uint64_t>(design_.L));
  }

 private:
  ResamplerFilter(FilterDesign design, int channels, std::size_t max_frames);

  FilterDesign design_;
  int channels_;
  std::size_t max_frames_;
  int taps_;                                 // T rounded up to a whole number of lanes
  std::vector<float> rows_;                  // L rows of taps_, each P[p] reversed behind leading zeros
  std::vector<int> step_;                    // input samples between output n and n + 1, by n mod L
  std::vector<std::vector<float>> history_;  // per channel: taps_ − 1 samples, then new input
  std::size_t fill_;                         // samples in each history
  std::size_t pos_;                          // history index of floor(n·M/L) for the next output n
  int phase_ = 0;                            // n mod L, kept as (phase + 1) mod L: it never overflows
};

}  // namespace rateconv
