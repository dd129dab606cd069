// The memory of one decoder's pictures, made here rather than in libavcodec's own pools, so
// that what a decoder keeps is bounded by what its stream announced: libavcodec's pools keep
// every picture they ever lent, and its decoders (H.265's above all) keep as many reference
// pictures as a stream's slices name, whatever its parameter sets announced.
//
// A picture is one block holding its three planes, behind two references: the block's own,
// and the decoder's (the frames' buf[0], which refers to the block). The decoder keeps a
// picture while libavcodec, or the decoder's handed-out and scratch frames, refer to it; a
// holder of a picture refers to the block alone, so a held picture is its holder's, no
// longer the decoder's. A picture is made only while the decoder keeps fewer than its most
// (otherwise the unit that needs it gives none), and a block that comes back is kept for the
// next picture only while the decoder's pictures and the free blocks stay within that most:
// beside the held ones, a decoder's pictures take at most `most` blocks.
//
// Threads: make_picture, and the end of the decoder's references, on the decoding thread; a
// block comes back on the thread that lets go of it last (a holder's, maybe after the
// decoder has gone), so the pool is shared with every block. mutex_ guards the free blocks
// and their size; it is a leaf.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vdec {

class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  PicturePool() = default;
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  // The pictures the decoder may keep at once; only ever raised.
  void allow(int most);
  // libavcodec's get_buffer2 for the decoder: 0 with `frame`'s planes set, or an error
  // when the decoder keeps its most pictures already, the frame is not 8-bit 4:2:0, or
  // there is no memory.
  int make_picture(AVCodecContext* c, AVFrame* frame);

  // The pictures the decoder keeps now.
  int kept() const { return kept_.load(); }
  // Those, and the free blocks kept for its next pictures: the blocks that are the
  // decoder's (beside them, only held ones exist).
  int allocated();

  // What a holder of a picture of this pool refers to: the block behind the frame's
  // buf[0] (the decoder's reference).
  static AVBufferRef* block_of(const AVFrame* frame);

 private:
  struct DecoderRef;
  struct Block;
  static void end_decoder_ref(void* opaque, std::uint8_t* data);
  static void block_back(void* opaque, std::uint8_t* data);
  // A block of `size` bytes: a free one, or a new one (zeroed: a picture that a broken
  // stream leaves partly undecoded shows nothing of the heap's past).
  std::uint8_t* take_block(std::size_t size);
  void give_back(std::uint8_t* data, std::size_t size);

  std::atomic<int> most_{0};
  std::atomic<int> kept_{0};
  std::mutex mutex_;
  std::size_t block_size_ = 0;
  std::vector<std::uint8_t*> free_;
};

}  // namespace vdec
