// The spectral decoding of raw data blocks, over libavcodec's native AAC decoder. A run
// of back-to-back blocks goes in as one packet; blocks come out one by one, each with the
// bytes of the run that were still unread when it started, so that the length of every
// block is known without parsing its syntax.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace audiocodec::aac {

inline constexpr int kBlockSamples = 1024;

struct Block {
  int channels = 0;
  std::size_t unread_at_start = 0;                    // bytes of the run from this block's start to its end
  std::array<std::int16_t, 2 * kBlockSamples> pcm{};  // interleaved, saturated
};

class LavcBlocks {
 public:
  LavcBlocks();
  ~LavcBlocks();
  LavcBlocks(const LavcBlocks&) = delete;
  LavcBlocks& operator=(const LavcBlocks&) = delete;

  // (Re)opens the decoder with an AudioSpecificConfig, or without one at `sample_rate`
  // when `asc` is empty (channels then come from a program config element in the block).
  bool open(const std::vector<std::uint8_t>& asc, int sample_rate);
  bool is_open() const { return ctx_ != nullptr; }
  // Starts a run; whatever was left of the previous run is dropped.
  bool send(std::span<const std::uint8_t> run);
  // The next block of the run: 0 with `out` filled; 1 when the run is used up; -1 when
  // the decoder failed (the rest of the run is dropped).
  int next(Block& out);

 private:
  void drop_rest();

  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool in_run_ = false;
};

}  // namespace audiocodec::aac
