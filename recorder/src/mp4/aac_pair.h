// One AAC channel as a channel pair that carries it on both sides. While the audio track holds
// one source alone, left and right are the same samples: encoding them once as a single
// channel costs the encoder a third of a pair (no second channel, no mid/side search), and the
// frame then becomes a pair in mid/side form with that channel as mid and an all-zero side,
// which decodes to the same samples on both sides. The stream stays a stereo AAC-LC track.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dremon {

// Rewrites one raw AAC-LC frame of a single channel element (fill elements before it are kept)
// into the same frame with a channel pair element in its place: 0, or -1 when the frame is not
// of that form. The single channel must use neither noise substitution nor temporal noise
// shaping, which a decoder applies to the mid channel alone.
int single_to_pair(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

}  // namespace dremon
