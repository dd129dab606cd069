#include "builtin_video.h"

#include <cstddef>
#include <cstdint>
#include <exception>

#include "media/video_frame.h"
#include "picture_copies.h"
#include "render/console.h"
#include "video_decoder/video_decoder.h"

namespace render {

namespace {

// The decoder type of a frame's codec value: 4 and 5 are H.264 like 3, 7 is H.265 like 6;
// other values keep theirs (and find no decoder).
int decoder_type(std::uint8_t codec) {
  if (media::is_h264_codec(codec)) return vdec::kTypeH264;
  if (media::is_h265_codec(codec)) return vdec::kTypeH265;
  return codec;
}

// A planes callback's hold: a reference to the built-in decoder's frame.
void* hold_planes(const I420Planes* planes) {
  if (!planes || !planes->picture) return nullptr;
  vdec::Picture p;
  p.frame = planes->picture;
  return vdec::VideoDecoder::hold(p);
}

}  // namespace

bool decode_builtin(std::unique_ptr<vdec::VideoDecoder>& decoder, const media::VideoFrame& vf,
                    framedec::PictureView& out) {
  const int type = decoder_type(vf.video.codec);
  const int w = vf.video.width;
  const int h = vf.video.height;
  // The head's size is the largest picture the decoder makes: a stream whose own size
  // passes it is refused before it is decoded, not decoded and then dropped below.
  if (decoder && (decoder->type() != type || decoder->width() != w || decoder->height() != h)) decoder.reset();
  if (!decoder && vdec::VideoDecoder::create(type, w, h, decoder) != 0) return false;

  vdec::Picture picture;
  int r;
  try {
    r = decoder->decode(vf.picture.data(), vf.picture.size(), picture);
  } catch (const std::exception&) {
    r = -1;
  }
  if (r != 0) {
    console_line("DecVideo failed:%d \r\n", r);
    return false;
  }
  if (picture.width > w + 16 || picture.height > h + 16) {
    console_line("DecVideo invalid size.\r\n");
    return false;
  }
  out = {picture.width,    picture.height,    picture.y, picture.u,    picture.v,
         picture.y_stride, picture.uv_stride, false,     picture.frame};
  return true;
}

I420Planes planes_of(const framedec::PictureView& p, const PictureCopies* copies, int& width, int& height) {
  I420Planes planes{};
  if (copies) {
    width = copies->width();
    height = copies->height();
    planes.y = copies->i420();
    planes.u = planes.y + static_cast<std::size_t>(width) * height;
    planes.v = planes.u + static_cast<std::size_t>(width / 2) * (height / 2);
    planes.yStride = width;
    planes.uvStride = width / 2;
    return planes;
  }
  width = p.width;
  height = p.height;
  planes = {p.y, p.u, p.v, p.y_stride, p.uv_stride, nullptr, nullptr, nullptr};
  if (p.holdable) {
    planes.hold = &hold_planes;
    planes.release = &vdec::VideoDecoder::release;
    planes.picture = p.holdable;
  }
  return planes;
}

}  // namespace render
