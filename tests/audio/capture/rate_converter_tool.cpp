// Runs raw 16-bit PCM through the rate converter (or through libsoxr), for the checks and
// benchmarks written in Python:
//   rate_converter_tool convert IN_RATE OUT_RATE IN_CHANNELS IN.raw OUT.raw [CHUNK [COUNTER]]
//     pushes CHUNK frames at a time (default 441), pulls 10-ms mono blocks; COUNTER starts
//     the filter's output counter there. Prints "N T B_in B_out" of the filter.
//   rate_converter_tool soxr IN_RATE OUT_RATE IN.raw OUT.raw
//     mono through libsoxr at high quality.
#include <soxr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rateconverter/rate_converter.h"
#include "rateconverter/resampler_filter.h"
#include "test_media.h"

namespace {

int convert(int in_rate, int out_rate, int channels, const char* in_path, const char* out_path, int chunk,
            unsigned long long counter) {
  const testmedia::Pcm in = testmedia::read_pcm(in_path);
  RateConverter* c = nullptr;
  if (int err = RateConverter_Create(&c, channels, 2, in_rate, 1, 2, out_rate, 10); err != 0) {
    std::fprintf(stderr, "create failed: %d\n", err);
    return 1;
  }
  if (rateconv::ResamplerFilter* f = rateconv::filter_of(c)) {
    f->set_counter(counter);
    const auto& d = f->design();
    std::printf("%d %d %d %d\n", d.N, d.T, d.block_in, d.block_out);
  }
  testmedia::Pcm out, block(static_cast<std::size_t>(out_rate / 100));
  const std::size_t step = static_cast<std::size_t>(chunk * channels);
  for (std::size_t at = 0; at < in.size(); at += step) {
    const std::size_t n = std::min(step, in.size() - at);
    if (RateConverter_Push(c, in.data() + at, static_cast<int>(n * 2)) != 0) return 1;
    for (;;) {
      int bytes = static_cast<int>(block.size() * 2);
      if (RateConverter_Pull(c, block.data(), &bytes) != 0) break;
      out.insert(out.end(), block.begin(), block.end());
    }
  }
  RateConverter_Destroy(c);
  testmedia::write_pcm(out_path, out);
  return 0;
}

int with_soxr(int in_rate, int out_rate, const char* in_path, const char* out_path) {
  const testmedia::Pcm in = testmedia::read_pcm(in_path);
  testmedia::Pcm out(in.size() * static_cast<std::size_t>(out_rate) / static_cast<std::size_t>(in_rate) + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  if (soxr_error_t e = soxr_oneshot(in_rate, out_rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done,
                                    &io, &q, nullptr)) {
    std::fprintf(stderr, "soxr: %s\n", e);
    return 1;
  }
  out.resize(done);
  testmedia::write_pcm(out_path, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "convert") == 0)
    return convert(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6],
                   argc > 7 ? std::atoi(argv[7]) : 441, argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 0);
  if (argc == 6 && std::strcmp(argv[1], "soxr") == 0)
    return with_soxr(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
  std::fprintf(stderr, "usage: see the head of rate_converter_tool.cpp\n");
  return 2;
}
