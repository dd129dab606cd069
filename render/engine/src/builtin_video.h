// The built-in decoders as a video step runs them, and the planes a planes callback is
// given for a picture: one place for rules that a picture's way out of the library
// depends on.
#pragma once

#include <memory>

#include "framedec/frame_decoder.h"
#include "render/i420_planes.h"

namespace media {
struct VideoFrame;
}  // namespace media

namespace vdec {
class VideoDecoder;
}  // namespace vdec

namespace render {

class PictureCopies;

// Decodes one frame with the built-in decoder of its codec and size: `decoder` is kept
// while the frames keep both and made again when either changes. `out` is the decoder's
// own picture, holdable. False (after its console line) when there is no decoder for the
// codec, the decoder fails (a stream whose parameter sets ask for a larger picture than
// the head is refused by it before it is decoded), or the picture is larger than the
// frame's head allows (decoders round a size up to their block, at most 16 more).
bool decode_builtin(std::unique_ptr<vdec::VideoDecoder>& decoder, const media::VideoFrame& frame,
                    framedec::PictureView& out);

// What a planes callback gets for `picture`: the kept copy when `copies` holds it (it is
// I420 whatever the decoder gave; `width` and `height` become the copy's), otherwise the
// decoder's planes, with a hold when the picture is a built-in decoder's frame.
I420Planes planes_of(const framedec::PictureView& picture, const PictureCopies* copies, int& width, int& height);

}  // namespace render
