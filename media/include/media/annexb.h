// The start codes of an Annex-B byte stream (H.264 and H.265), which begin its NAL units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace media {

// Position of the next 00 00 01 at or after `from`, or data.size() when there is none.
// A fourth, leading zero is not included: it is trailing data of the unit before.
std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from);

}  // namespace media
