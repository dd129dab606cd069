// libavcodec stands in for the vendor decoder kits. What the engine relies on: every access
// unit gives its picture in the same call, from the very first one. Hence low-delay
// decoding and slice threads only (frame threads hold pictures back by one per thread),
// and never a drain packet: an empty packet would end the stream for good, where the
// vendor kits' empty calls only fetched what was ready.
#include "video_decoder/video_decoder.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "picture_pool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace vdec {

namespace {

constexpr int kMaxSliceThreads = 4;

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The decoders' process-wide state in this copy of the library: how many are alive, as the
// processors are shared among them. Nothing to destroy, so it stays usable during exit, and
// a plug-in that carries a copy may be unloaded without leaving memory behind.
struct Decoders {
  std::atomic<int> live{0};
};

Decoders& decoders() {
  static Decoders d;
  return d;
}

// Slice threads for a new decoder: the processors this process may run on (its affinity,
// not all the machine has) shared among the decoders alive, 1 to 4. With many streams
// each decodes on its own thread; threads that find no processor free only wait for each
// other.
int slice_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus / (decoders().live.load() + 1), 1, kMaxSliceThreads);
}

bool is_8bit_420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

struct VideoDecoder::Impl {
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx;
  std::unique_ptr<AVFrame, FrameFree> received;  // scratch for receive_frame
  std::unique_ptr<AVFrame, FrameFree> kept;      // the picture handed out last
  std::unique_ptr<AVPacket, PacketFree> packet;
  // Its pictures' memory; shared with them, as a held one may outlive the decoder.
  std::shared_ptr<PicturePool> pictures = std::make_shared<PicturePool>();
  // The deepest picture buffer the units decoded so far announced: the decoder keeps at
  // most decoder_pictures of it, whatever the stream's slices ask for later.
  int dpb_pictures = 0;

  static int get_picture(AVCodecContext* c, AVFrame* frame, int) {
    return static_cast<Impl*>(c->opaque)->pictures->make_picture(c, frame);
  }
};

VideoDecoder::VideoDecoder(int type, int width, int height, std::unique_ptr<Impl> impl)
    : type_(type), width_(width), height_(height), impl_(std::move(impl)) {}

VideoDecoder::~VideoDecoder() { decoders().live.fetch_sub(1); }

int VideoDecoder::create(int type, int width, int height, std::unique_ptr<VideoDecoder>& out) {
  out.reset();
  AVCodecID id;
  if (type == kTypeH264) {
    id = AV_CODEC_ID_H264;
  } else if (type == kTypeH265) {
    id = AV_CODEC_ID_HEVC;
  } else {
    return -1;
  }
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return -1;

  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(avcodec_alloc_context3(codec));
  impl->received.reset(av_frame_alloc());
  impl->kept.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->ctx || !impl->received || !impl->kept || !impl->packet) return -1;

  AVCodecContext* c = impl->ctx.get();
  // Behind the parameter sets read before each unit: libavcodec itself allocates no frame
  // beyond the largest picture (its rows padded to its widest alignment, 64).
  const auto side = [](int v) { return static_cast<std::int64_t>(std::max(v, 0)) + kBlockSlack; };
  c->max_pixels = (side(width) + 63) / 64 * 64 * side(height);
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Pictures from the decoder's own pool; slice threads ask for them on the decoding
  // thread (frame threads are never used).
  c->opaque = impl.get();
  c->get_buffer2 = &Impl::get_picture;
  impl->pictures->allow(decoder_pictures(0));
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = slice_threads();
  if (avcodec_open2(c, codec, nullptr) < 0) return -1;
  decoders().live.fetch_add(1);

  out.reset(new VideoDecoder(type, width, height, std::move(impl)));
  return 0;
}

int VideoDecoder::decode(const std::uint8_t* data, std::size_t length, Picture& out) {
  out = Picture{};
  if (!data || length == 0 || length > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return -1;
  // A stream whose pictures are larger than the decoder was made for never reaches it:
  // decoding first and refusing the picture after would allocate it, and its tables.
  SequenceFormat announced;
  if (!sequences_within(type_ == kTypeH265, {data, length}, width_, height_, announced)) return -1;
  // From the first unit of parameter sets that announce a deeper buffer, the decoder may
  // keep that many more pictures (and its owner, who read the same sets, has paid for them).
  if (announced.dpb_pictures > impl_->dpb_pictures) {
    impl_->dpb_pictures = announced.dpb_pictures;
    impl_->pictures->allow(decoder_pictures(announced.dpb_pictures));
  }
  AVPacket* pkt = impl_->packet.get();
  // One copy into a padded, reference-counted buffer: the parser reads a little past the
  // end, and libavcodec keeps reference-counted data without copying it again.
  if (av_new_packet(pkt, static_cast<int>(length)) < 0) return -1;
  std::memcpy(pkt->data, data, length);
  // A refused unit matters only through the pictures taken out below: whatever the
  // decoder has ready leaves now, so that no picture is held back for the next call.
  avcodec_send_packet(impl_->ctx.get(), pkt);
  av_packet_unref(pkt);

  bool got = false;
  AVFrame* f = impl_->received.get();
  while (avcodec_receive_frame(impl_->ctx.get(), f) == 0) {
    av_frame_unref(impl_->kept.get());
    av_frame_move_ref(impl_->kept.get(), f);
    got = true;
  }
  if (!got) return -1;

  const AVFrame* k = impl_->kept.get();
  if (!is_8bit_420(k->format) || k->width <= 0 || k->height <= 0) return -1;
  out.width = k->width;
  out.height = k->height;
  out.y = k->data[0];
  out.u = k->data[1];
  out.v = k->data[2];
  out.y_stride = k->linesize[0];
  out.uv_stride = k->linesize[1];
  out.frame = k;
  return 0;
}

namespace {

// What a hold keeps of a picture: a reference to each buffer behind its planes. Not a
// clone of the frame: the planes are all a holder reads, and a clone would allocate and
// reset a whole AVFrame and copy its properties and side data for every picture.
struct HeldBuffers {
  AVBufferRef* buf[AV_NUM_DATA_POINTERS] = {};
  ~HeldBuffers() {
    for (AVBufferRef*& b : buf) av_buffer_unref(&b);
  }
};

}  // namespace

void* VideoDecoder::hold(const Picture& picture) {
  const auto* f = static_cast<const AVFrame*>(picture.frame);
  // Planes in buffers beyond buf[] (frames of more than eight planes) are not held.
  if (!f || !f->buf[0] || f->nb_extended_buf > 0) return nullptr;
  auto held = std::make_unique<HeldBuffers>();
  // The picture's block rather than the decoder's reference to it (every picture of a
  // decoder is made by its pool): a held picture no longer counts among those the decoder
  // keeps, its bytes being paid for by its holder.
  for (int i = 0; i < AV_NUM_DATA_POINTERS && f->buf[i]; ++i) {
    held->buf[i] = av_buffer_ref(i == 0 ? PicturePool::block_of(f) : f->buf[i]);
    if (!held->buf[i]) return nullptr;
  }
  return held.release();
}

void VideoDecoder::release(void* held) { delete static_cast<HeldBuffers*>(held); }

int VideoDecoder::dpb_pictures() const { return impl_->dpb_pictures; }

int VideoDecoder::pictures_kept() const { return impl_->pictures->kept(); }

int VideoDecoder::pictures_allocated() const { return impl_->pictures->allocated(); }

}  // namespace vdec
