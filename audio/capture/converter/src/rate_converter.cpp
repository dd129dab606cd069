#include "rateconverter/rate_converter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "rateconverter/resampler_filter.h"

namespace {

struct Pair {
  int in_rate, out_rate, L, M;
};

// The rational factors are kept as listed (not reduced): the filter length follows L.
constexpr Pair kPairs[] = {
    {44100, 48000, 160, 147}, {8000, 48000, 24, 4},   {16000, 48000, 24, 8},  {32000, 48000, 24, 16},
    {48000, 8000, 4, 24},     {48000, 32000, 16, 24}, {44100, 8000, 80, 441}, {44100, 16000, 160, 441},
};

constexpr std::size_t kBufferSamples = (4u << 20) / 2;  // the converted-output buffer: 4 MiB

}  // namespace

// Used by one thread at a time (the capturer's).
struct RateConverter {
  int in_channels = 0;
  int out_channels = 0;
  // Channels of the converted data: two-channel input going to one channel keeps only its
  // left samples before filtering, so the filter never mixes the two.
  int work_channels = 0;
  bool equal_rates = false;
  std::unique_ptr<rateconv::ResamplerFilter> filter;
  std::size_t chunk_frames = 0;         // input frames handed to the filter at a time (10 ms)
  std::size_t out_block_bytes = 0;      // one pulled block, output channels
  std::size_t block_samples = 0;        // the same block in the converted data
  std::vector<std::int16_t> converted;  // converted output, [read, fill) not yet pulled
  std::size_t read = 0, fill = 0;
  std::vector<std::int16_t> staging;    // one chunk of pushed input
  std::vector<std::int16_t> mapping;    // one block on its way to two output channels
  std::array<std::uint8_t, 4> carry{};  // the start of a frame split between pushes
  std::size_t carry_bytes = 0;

  std::size_t frame_bytes() const { return static_cast<std::size_t>(in_channels) * 2; }

  void compact() {
    if (read == 0) return;
    std::memmove(converted.data(), converted.data() + read, (fill - read) * sizeof(std::int16_t));
    fill -= read;
    read = 0;
  }

  // Whole input frames, at most one chunk: to the work channels, then through the filter.
  void convert(const std::uint8_t* bytes, std::size_t frames) {
    std::memcpy(staging.data(), bytes, frames * frame_bytes());
    if (work_channels != in_channels)
      for (std::size_t i = 0; i < frames; ++i) staging[i] = staging[2 * i];
    std::int16_t* out = converted.data() + fill;
    if (equal_rates) {
      const std::size_t n = frames * static_cast<std::size_t>(work_channels);
      std::memcpy(out, staging.data(), n * sizeof(std::int16_t));
      fill += n;
    } else {
      fill += filter->process(staging.data(), frames, out) * static_cast<std::size_t>(work_channels);
    }
  }
};

namespace rateconv {
ResamplerFilter* filter_of(RateConverter* converter) { return converter ? converter->filter.get() : nullptr; }
}  // namespace rateconv

extern "C" {

int RateConverter_Create(RateConverter** out, int inChannels, int inBytesPerSample, int inRate, int outChannels,
                         int outBytesPerSample, int outRate, int blockMs) {
  if (!out || inBytesPerSample != 2 || outBytesPerSample != 2) return -1;
  if (inChannels < 1 || inChannels > 2 || outChannels < 1 || outChannels > 2) return -2;
  const Pair* pair = nullptr;
  for (const Pair& p : kPairs)
    if (p.in_rate == inRate && p.out_rate == outRate) pair = &p;
  const bool equal = inRate == outRate && inRate > 0;
  if (!pair && !equal) return -3;

  auto c = std::unique_ptr<RateConverter>(new (std::nothrow) RateConverter);
  if (!c) return -3;
  c->in_channels = inChannels;
  c->out_channels = outChannels;
  c->work_channels = inChannels == 2 && outChannels == 1 ? 1 : inChannels;
  c->equal_rates = equal;
  const long long per_channel = static_cast<long long>(outRate / 1000) * blockMs;
  const long long block_samples = per_channel * c->work_channels;
  if (per_channel < 1 || block_samples > static_cast<long long>(kBufferSamples)) return -3;
  c->block_samples = static_cast<std::size_t>(block_samples);
  c->out_block_bytes = static_cast<std::size_t>(per_channel) * 2 * static_cast<std::size_t>(outChannels);
  c->chunk_frames = static_cast<std::size_t>((inRate + 99) / 100);
  if (!equal) {
    c->filter = rateconv::ResamplerFilter::create(pair->L, pair->M, c->work_channels, c->chunk_frames);
    if (!c->filter) return -3;
  }
  try {
    c->converted.resize(kBufferSamples);
    c->staging.resize(c->chunk_frames * static_cast<std::size_t>(inChannels));
    if (c->work_channels != outChannels) c->mapping.resize(c->out_block_bytes / 2);
  } catch (const std::bad_alloc&) {
    return -3;
  }
  *out = c.release();
  return 0;
}

void RateConverter_Destroy(RateConverter* converter) { delete converter; }

int RateConverter_Push(RateConverter* c, const void* data, int bytes) {
  if (!c || bytes < 0 || (!data && bytes > 0)) return -1;
  const std::size_t frame = c->frame_bytes();
  const std::size_t frames = (c->carry_bytes + static_cast<std::size_t>(bytes)) / frame;
  const std::size_t made = c->equal_rates ? frames : c->filter->outputs_for(frames);
  c->compact();
  if (c->fill + made * static_cast<std::size_t>(c->work_channels) > c->converted.size())
    return c->equal_rates ? -2 : -3;

  auto* in = static_cast<const std::uint8_t*>(data);
  std::size_t left = static_cast<std::size_t>(bytes);
  if (c->carry_bytes > 0 && c->carry_bytes + left >= frame) {
    const std::size_t need = frame - c->carry_bytes;
    std::memcpy(c->carry.data() + c->carry_bytes, in, need);
    c->convert(c->carry.data(), 1);
    c->carry_bytes = 0;
    in += need;
    left -= need;
  }
  while (left >= frame) {
    const std::size_t n = std::min(left / frame, c->chunk_frames);
    c->convert(in, n);
    in += n * frame;
    left -= n * frame;
  }
  std::memcpy(c->carry.data() + c->carry_bytes, in, left);
  c->carry_bytes += left;
  return 0;
}

int RateConverter_Pull(RateConverter* c, void* out, int* bytes) {
  if (!c || !out || !bytes) return -1;
  if (static_cast<long long>(c->out_block_bytes) > *bytes) return -2;
  if (c->fill - c->read < c->block_samples) {
    c->compact();
    return 1;
  }
  const std::int16_t* block = c->converted.data() + c->read;
  if (c->work_channels == c->out_channels) {
    std::memcpy(out, block, c->out_block_bytes);
  } else {  // one channel to two: every sample on both sides
    for (std::size_t i = 0; i < c->block_samples; ++i) c->mapping[2 * i] = c->mapping[2 * i + 1] = block[i];
    std::memcpy(out, c->mapping.data(), c->out_block_bytes);
  }
  c->read += c->block_samples;
  *bytes = static_cast<int>(c->out_block_bytes);
  return 0;
}

}  // extern "C"
