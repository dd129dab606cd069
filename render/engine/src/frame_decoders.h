#pragma once

#include <memory>

#include "framedec/frame_decoder.h"
#include "render/instance.h"

namespace render {

// 0 with the mode's object in `out` (none for the built-in decoders), or the object's
// creation code.
int make_frame_decoder(DecodeMode mode, int hw_accel, std::unique_ptr<framedec::FrameDecoder>& out);

}  // namespace render
