// The sequence parameter sets of an Annex-B access unit, read before the unit reaches the
// decoder: they alone fix how large its pictures are and how many bytes a sample takes, so
// a decoder told the largest picture it may make refuses a unit that would make a larger
// one before a byte of that picture (or of its tables) is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vdec {

// What one sequence parameter set says of its pictures.
struct SequenceFormat {
  int coded_width = 0;  // before the stream's cropping: what the decoder allocates
  int coded_height = 0;
  int chroma_format = 0;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bit_depth_luma = 0;
  int bit_depth_chroma = 0;
};

// The fields above from an SPS NAL unit (its header included, emulation prevention bytes
// still in): false when they cannot be read.
bool read_h264_sps(std::span<const std::uint8_t> nal, SequenceFormat& out);
bool read_h265_sps(std::span<const std::uint8_t> nal, SequenceFormat& out);

// Whether every SPS in `unit` (Annex-B, `h265` or H.264) can be read and asks for 8-bit
// 4:2:0 pictures coded within max_width x max_height. A unit without one fits.
bool sequences_fit(bool h265, std::span<const std::uint8_t> unit, int max_width, int max_height);

}  // namespace vdec
