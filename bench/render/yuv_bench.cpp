// Yuv420ToRgb24 (and its 8-pixel path alone) against libswscale (yuv420p to bgr24, the same
// size, BT.601 limited range): its default fast path and its accurate, bit-exact one.
// Mpixel/s per picture size.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "yuv/yuv420_rgb24.h"
#include "yuv_paths.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Planes for 4:2:0 at even sizes: u and v are a quarter of y each (w/2 by h/2), and out is packed
// at 3 bytes per pixel with no row padding.
struct Frame {
  int w, h;
  std::vector<std::uint8_t> y, u, v, out;
  Frame(int width, int height)
      : w(width), h(height), y(static_cast<std::size_t>(w) * h), u(y.size() / 4), v(y.size() / 4), out(y.size() * 3) {
    // A fixed seed gives every benchmark and every run the same picture.
    std::mt19937 rng(1);
    // Legal-range content, as decoders give.
    for (auto& b : y) b = static_cast<std::uint8_t>(16 + rng() % 220);
    // rng() % 225 puts chroma in 16..240, while luma's % 220 gives 16..235.
    for (auto& b : u) b = static_cast<std::uint8_t>(16 + rng() % 225);
    for (auto& b : v) b = static_cast<std::uint8_t>(16 + rng() % 225);
  }
};

// Iterations times pixels in millions; kIsRate divides by elapsed time. A 1920 by 1080 picture
// counts 2.0736 Mpixel per iteration.
void set_rate(benchmark::State& state, const Frame& f) {
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * f.w * f.h / 1e6, benchmark::Counter::kIsRate);
}

void BM_Yuv420ToRgb24(benchmark::State& state) {
  Frame f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    Yuv420ToRgb24(f.y.data(), f.w, f.u.data(), f.v.data(), f.w / 2, f.out.data(), f.w, f.h);
    benchmark::DoNotOptimize(f.out.data());
  }
  set_rate(state, f);
}

// The 8-pixel SSE2 groups alone: what processors without AVX2 run.
void BM_Yuv420ToRgb24Baseline(benchmark::State& state) {
  Frame f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    for (int row = 0; row < f.h; ++row) {
      // Each chroma row serves two luma rows, so rows 4 and 5 both start at chroma offset 2 * (w /
      // 2).
      const std::size_t c = static_cast<std::size_t>(row / 2) * (f.w / 2);
      yuvrgb::convert_row(&f.y[static_cast<std::size_t>(row) * f.w], &f.u[c], &f.v[c],
                          &f.out[static_cast<std::size_t>(row) * f.w * 3], f.w, yuvrgb::Path::kBaseline);
    }
    benchmark::DoNotOptimize(f.out.data());
  }
  set_rate(state, f);
}

// Source and destination are the same size, so the context does colour conversion only. The flags
// passed in choose point sampling and, optionally, accurate bit-exact rounding.
void swscale(benchmark::State& state, int flags) {
  Frame f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  SwsContext* sws =
      sws_getContext(f.w, f.h, AV_PIX_FMT_YUV420P, f.w, f.h, AV_PIX_FMT_BGR24, flags, nullptr, nullptr, nullptr);
  const std::uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
  // Strides in bytes, matching Frame's tight planes: w for luma, w / 2 for each chroma plane and w
  // * 3 for the packed output.
  const int src_stride[3] = {f.w, f.w / 2, f.w / 2};
  std::uint8_t* dst[1] = {f.out.data()};
  const int dst_stride[1] = {f.w * 3};
  for (auto _ : state) {
    sws_scale(sws, src, src_stride, 0, f.h, dst, dst_stride);
    benchmark::DoNotOptimize(f.out.data());
  }
  sws_freeContext(sws);
  set_rate(state, f);
}

void BM_SwscaleDefault(benchmark::State& state) { swscale(state, SWS_POINT); }
void BM_SwscaleAccurateBitexact(benchmark::State& state) {
  swscale(state, SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT);
}

// Each pair becomes range(0) and range(1), the width and height given to Frame.
#define SIZES Args({320, 240})->Args({1280, 720})->Args({1920, 1080})
BENCHMARK(BM_Yuv420ToRgb24)->SIZES;
BENCHMARK(BM_Yuv420ToRgb24Baseline)->SIZES;
BENCHMARK(BM_SwscaleDefault)->SIZES;
BENCHMARK(BM_SwscaleAccurateBitexact)->SIZES;

}  // namespace

BENCHMARK_MAIN();
