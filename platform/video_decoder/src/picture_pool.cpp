#include "picture_pool.h"

#include <new>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace vdec {

namespace {

// Plane starts are aligned for the widest SIMD code libavcodec may run on them; behind each
// plane lies as much as its code may read or write past the plane's last row (libavcodec's
// own pools pad each plane by 16 bytes and an alignment).
constexpr std::size_t kPlaneAlign = 64;
constexpr std::size_t kPlanePadding = 128;

std::size_t aligned(std::size_t v) { return (v + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign; }

// The planes of `frame` as libavcodec's own buffers lay them out: its size rounded up as
// its decoder writes it (avcodec_align_dimensions2), and rows whose length every plane's
// alignment divides. False for sizes no layout fits.
bool lay_out(AVCodecContext* c, const AVFrame* frame, int linesize[4], std::size_t offset[4], std::size_t& total) {
  int w = frame->width;
  int h = frame->height;
  int align[AV_NUM_DATA_POINTERS];
  avcodec_align_dimensions2(c, &w, &h, align);
  const auto format = static_cast<AVPixelFormat>(frame->format);
  for (;;) {
    if (av_image_fill_linesizes(linesize, format, w) < 0) return false;
    bool fits = true;
    for (int i = 0; i < 4; ++i) fits = fits && (align[i] <= 0 || linesize[i] % align[i] == 0);
    if (fits) break;
    w += w & ~(w - 1);  // the lowest bit of the width: a width aligned one step further
  }
  std::size_t sizes[4];
  const std::ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
  if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0) return false;
  total = 0;
  for (int i = 0; i < 4; ++i) {
    offset[i] = total;
    if (sizes[i]) total = aligned(total + sizes[i] + kPlanePadding);
  }
  return total > 0;
}

bool is_8bit_420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

// The decoder's reference to a picture: its `block` reference lasts as long.
struct PicturePool::DecoderRef {
  std::shared_ptr<PicturePool> pool;
  AVBufferRef* block = nullptr;
};

// A block's own reference ends: the block goes back to its pool.
struct PicturePool::Block {
  std::shared_ptr<PicturePool> pool;
  std::size_t size = 0;
};

PicturePool::~PicturePool() {
  for (std::uint8_t* b : free_) av_free(b);
}

void PicturePool::allow(int most) {
  if (most <= most_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Room for every free block it may keep: a block coming back (in a C callback of
  // libavcodec's) never allocates.
  free_.reserve(static_cast<std::size_t>(most));
  most_.store(most);
}

int PicturePool::allocated() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.load() + static_cast<int>(free_.size());
}

AVBufferRef* PicturePool::block_of(const AVFrame* frame) {
  return static_cast<const DecoderRef*>(av_buffer_get_opaque(frame->buf[0]))->block;
}

int PicturePool::make_picture(AVCodecContext* c, AVFrame* frame) {
  if (kept_.load() >= most_.load()) return AVERROR(ENOMEM);
  if (!is_8bit_420(frame->format)) return AVERROR(EINVAL);
  int linesize[4];
  std::size_t offset[4];
  std::size_t size = 0;
  if (!lay_out(c, frame, linesize, offset, size)) return AVERROR(EINVAL);

  std::uint8_t* data = take_block(size);
  if (!data) return AVERROR(ENOMEM);
  auto* block_owner = new (std::nothrow) Block{shared_from_this(), size};
  AVBufferRef* block = block_owner ? av_buffer_create(data, size, &block_back, block_owner, 0) : nullptr;
  if (!block) {
    delete block_owner;
    give_back(data, size);
    return AVERROR(ENOMEM);
  }
  auto* ref_owner = new (std::nothrow) DecoderRef{shared_from_this(), block};
  AVBufferRef* ref = ref_owner ? av_buffer_create(data, size, &end_decoder_ref, ref_owner, 0) : nullptr;
  if (!ref) {
    delete ref_owner;
    av_buffer_unref(&block);
    return AVERROR(ENOMEM);
  }
  kept_.fetch_add(1);
  frame->buf[0] = ref;
  for (int i = 0; i < 4; ++i) {
    frame->data[i] = linesize[i] ? data + offset[i] : nullptr;
    frame->linesize[i] = linesize[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

void PicturePool::end_decoder_ref(void* opaque, std::uint8_t*) {
  auto* ref = static_cast<DecoderRef*>(opaque);
  // No longer the decoder's before the block goes back, so that it is kept for the next
  // picture when there is room.
  ref->pool->kept_.fetch_sub(1);
  av_buffer_unref(&ref->block);
  delete ref;
}

void PicturePool::block_back(void* opaque, std::uint8_t* data) {
  auto* block = static_cast<Block*>(opaque);
  block->pool->give_back(data, block->size);
  delete block;
}

std::uint8_t* PicturePool::take_block(std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size != block_size_) {
      // Pictures of another size from now on: the free blocks are of no more use.
      for (std::uint8_t* b : free_) av_free(b);
      free_.clear();
      block_size_ = size;
    }
    if (!free_.empty()) {
      std::uint8_t* b = free_.back();
      free_.pop_back();
      return b;
    }
  }
  return static_cast<std::uint8_t*>(av_mallocz(size));
}

void PicturePool::give_back(std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size == block_size_ && kept_.load() + static_cast<int>(free_.size()) < most_.load()) {
      free_.push_back(data);
      return;
    }
  }
  av_free(data);
}

}  // namespace vdec
