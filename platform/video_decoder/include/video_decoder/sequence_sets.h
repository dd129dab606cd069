// The sequence parameter sets of an Annex-B access unit, read before the unit reaches the
// decoder: they alone fix how large its pictures are, how many bytes a sample takes and how
// many pictures the decoder keeps, so a decoder told the largest picture it may make
// refuses a unit that would make a larger one before a byte of that picture (or of its
// tables) is allocated, and whoever pays for a decoder charges its pictures before it
// makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vdec {

// The deepest decoded picture buffer either codec allows (H.264's MaxDpbFrames, H.265's
// maxDpbSize): a parameter set asking for more is refused.
inline constexpr int kMaxDpbPictures = 16;

// What one sequence parameter set says of its pictures.
struct SequenceFormat {
  int coded_width = 0;  // before the stream's cropping: what the decoder allocates
  int coded_height = 0;
  int chroma_format = 0;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bit_depth_luma = 0;
  int bit_depth_chroma = 0;
  // The pictures the stream keeps for reference and reordering: H.265's
  // sps_max_dec_pic_buffering of its highest sub-layer; H.264's max_dec_frame_buffering
  // when the VUI gives it, otherwise the most frames its level allows at its size, and no
  // fewer than its max_num_ref_frames either way.
  int dpb_pictures = 0;
};

// The fields above from an SPS NAL unit (its header included, emulation prevention bytes
// still in): false when they cannot be read, or the buffer is deeper than kMaxDpbPictures.
bool read_h264_sps(std::span<const std::uint8_t> nal, SequenceFormat& out);
bool read_h265_sps(std::span<const std::uint8_t> nal, SequenceFormat& out);

// Every SPS of `unit` (Annex-B, `h265` or H.264) together: `out` takes the largest coded
// width and height and the deepest buffer among them (all 0 when the unit has none, which
// is true). False when one cannot be read, or asks for other than 8-bit 4:2:0 pictures:
// no decoder of ours decodes that unit.
bool read_sequences(bool h265, std::span<const std::uint8_t> unit, SequenceFormat& out);

// A decoder rounds a picture size up to its coding block: a stream's coded size may pass
// the size its frames' heads announce by this much each way.
inline constexpr int kBlockSlack = 16;

// What one of our decoders made for pictures of `width` x `height` (its frames' heads) takes
// from the parameter sets of `unit` (read_sequences): false when it refuses the unit, its
// sets unreadable, other than 8-bit 4:2:0, or coded beyond that size and kBlockSlack each
// way. A unit without one is taken, and announces nothing.
bool sequences_within(bool h265, std::span<const std::uint8_t> unit, int width, int height, SequenceFormat& out);

// Beside a stream's decoded picture buffer, what one of our decoders keeps of its pictures:
// the picture being decoded and the last one handed out.
inline constexpr int kPicturesBeyondDpb = 2;

// The most pictures one of our decoders keeps for a stream whose parameter sets announce
// `dpb_pictures` (the deepest so far): it makes no more, so that whoever pays for the
// decoder charges this many before the first unit of those parameter sets is decoded.
constexpr int decoder_pictures(int dpb_pictures) { return dpb_pictures + kPicturesBeyondDpb; }

}  // namespace vdec
