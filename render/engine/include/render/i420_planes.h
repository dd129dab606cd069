// What a planes callback (picture type 3) is given: a picture's planes as they lie, with
// the means to keep them past the call.
#pragma once

#include "belmar/belmar_planes.h"

namespace render {

// The callback's data points to an I420Planes: the decoder's own planes, which the caller
// packs itself (its length is the packed size, as for type 2), or holds: `hold` is set when
// the picture is the built-in decoder's frame, and takes a reference to it.
inline constexpr int kVideoTypeI420Planes = BELMAR_VIDEO_I420_PLANES;

// The exported structure itself, not a copy of its layout: the caller calls `hold` through
// the structure's own type, which must be the type the function was made with.
using I420Planes = BelmarI420Planes;

}  // namespace render
