// Parameter sets of H.264 and H.265 key frames, for the MP4 video stream's extradata, and
// the profile and level they announce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dremon {

// One NAL unit of an Annex-B stream: [begin, end) after its 3- or 4-byte start code.
struct NalUnit {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The NAL units between start and end, split on 3- and 4-byte start codes; a unit ends
// where the next start code (with its leading zero) begins, or at end.
std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> data, std::size_t start, std::size_t end);

// The first H.264 NAL unit of the type (low five bits of its first byte) between start and
// end, written to out with a four-byte start code; *length is the room given and becomes
// the bytes written. 0; -1 no such unit; -3 it does not fit.
int findH264ParameterSet(const std::uint8_t* frame, std::size_t start, std::size_t end, int type, std::uint8_t* out,
                         int* length);

// The first H.265 video, sequence and picture parameter sets (types 32, 33, 34, in that
// order) between start and end, each with a four-byte start code; nullopt when one is
// missing.
std::optional<std::vector<std::uint8_t>> findHevcParameterSets(const std::uint8_t* frame, std::size_t start,
                                                               std::size_t end);

struct ProfileLevel {
  int profile = -99;  // FFmpeg's "unknown"
  int level = -99;
};

// From the sequence parameter set inside parameter sets with start codes.
ProfileLevel h264_profile_level(std::span<const std::uint8_t> parameter_sets);
ProfileLevel hevc_profile_level(std::span<const std::uint8_t> parameter_sets);

}  // namespace dremon
