#include "aac/lavc_blocks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

#include "audiocodec/ffmpeg_log.h"

namespace audiocodec::aac {
namespace {

// Saturated and rounded half away from zero (a truncating conversion the compiler inlines).
std::int16_t to_s16(float v) {
  const float s = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(s + (s >= 0.0f ? 0.5f : -0.5f));
}

}  // namespace

LavcBlocks::LavcBlocks() : packet_(av_packet_alloc()), frame_(av_frame_alloc()) {}

LavcBlocks::~LavcBlocks() {
  avcodec_free_context(&ctx_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

bool LavcBlocks::open(const std::vector<std::uint8_t>& asc, int sample_rate) {
  route_ffmpeg_log();  // also for a decoder made without the decoder set's start-up
  avcodec_free_context(&ctx_);
  in_run_ = false;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec || !packet_ || !frame_) return false;
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) return false;
  if (!asc.empty()) {
    ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx_->extradata) {
      avcodec_free_context(&ctx_);
      return false;
    }
    std::memcpy(ctx_->extradata, asc.data(), asc.size());
    ctx_->extradata_size = static_cast<int>(asc.size());
  }
  ctx_->sample_rate = sample_rate;
  ctx_->thread_count = 1;
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    avcodec_free_context(&ctx_);
    return false;
  }
  return true;
}

void LavcBlocks::drop_rest() {
  // Leftover bytes of a run stay inside the decoder until a frame is asked for; the next
  // run must not be refused because of them, and their decoding would disturb the state.
  // Only a flush drops them; it also clears the overlap, which a broken run has lost anyway.
  if (in_run_ && ctx_) avcodec_flush_buffers(ctx_);
  in_run_ = false;
}

bool LavcBlocks::send(std::span<const std::uint8_t> run) {
  if (!ctx_ || run.empty()) return false;
  drop_rest();
  if (av_new_packet(packet_, static_cast<int>(run.size())) < 0) return false;
  std::memcpy(packet_->data, run.data(), run.size());
  const int r = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  in_run_ = true;
  if (r < 0) drop_rest();
  return r >= 0;
}

int LavcBlocks::next(Block& out) {
  if (!ctx_ || !in_run_) return 1;
  const int r = avcodec_receive_frame(ctx_, frame_);
  if (r == AVERROR(EAGAIN)) {
    in_run_ = false;
    return 1;
  }
  if (r < 0) {
    drop_rest();
    return -1;
  }
  const int channels = frame_->ch_layout.nb_channels;
  const bool planar_float = frame_->format == AV_SAMPLE_FMT_FLTP;
  if (!planar_float || frame_->nb_samples != kBlockSamples || channels < 1) {
    av_frame_unref(frame_);
    drop_rest();
    return -1;
  }
  out.channels = channels;
  out.unread_at_start = static_cast<std::size_t>(std::max(frame_->pkt_size, 0));
  if (channels <= 2) {
    for (int c = 0; c < channels; ++c) {
      const auto* plane = reinterpret_cast<const float*>(frame_->extended_data[c]);
      for (int i = 0; i < kBlockSamples; ++i) out.pcm[static_cast<std::size_t>(i * channels + c)] = to_s16(plane[i]);
    }
  }
  av_frame_unref(frame_);
  return 0;
}

}  // namespace audiocodec::aac
