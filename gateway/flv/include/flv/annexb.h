// Cutting an ITU-T H.264 Annex-B byte stream into its NAL units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/annexb.h"

namespace gw::flv {

struct NalUnit {
  std::uint8_t type = 0;                // low five bits of the NAL header byte
  std::span<const std::uint8_t> bytes;  // NAL header byte onwards, no start code
};

inline constexpr std::uint8_t kNalSlice = 1;
inline constexpr std::uint8_t kNalIdr = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;

using media::find_start_code;

// Replaces `out` with views of the units of `data`, in order. Bytes before the first start
// code are not a unit. Trailing zero bytes of a unit (the leading zero of a 4-byte start
// code, or Annex-B's trailing_zero_8bits) are left out, and units left empty are skipped.
void split_annexb(std::span<const std::uint8_t> data, std::vector<NalUnit>& out);

}  // namespace gw::flv
