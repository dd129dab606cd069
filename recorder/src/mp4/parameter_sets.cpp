#include "mp4/parameter_sets.h"

#include <cstring>

namespace dremon {
namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

int h264_type(std::uint8_t b) { return b & 0x1F; }
int hevc_type(std::uint8_t b) { return (b >> 1) & 0x3F; }

void append_unit(std::vector<std::uint8_t>& out, const std::uint8_t* unit, std::size_t size) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), unit, unit + size);
}

// The unit's bytes without emulation-prevention bytes (00 00 03 -> 00 00), at most n.
std::vector<std::uint8_t> rbsp(std::span<const std::uint8_t> unit, std::size_t n) {
  std::vector<std::uint8_t> out;
  int zeros = 0;
  for (std::size_t i = 0; i < unit.size() && out.size() < n; ++i) {
    if (zeros >= 2 && unit[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = unit[i] == 0 ? zeros + 1 : 0;
    out.push_back(unit[i]);
  }
  return out;
}

// The first unit (without start code) of the given type in parameter sets with start codes.
std::span<const std::uint8_t> unit_of(std::span<const std::uint8_t> sets, int type, bool hevc) {
  for (const NalUnit& u : split_nal_units(sets, 0, sets.size())) {
    if (u.end <= u.begin) continue;
    const int t = hevc ? hevc_type(sets[u.begin]) : h264_type(sets[u.begin]);
    if (t == type) return sets.subspan(u.begin, u.end - u.begin);
  }
  return {};
}

}  // namespace

std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> data, std::size_t start, std::size_t end) {
  std::vector<NalUnit> units;
  if (end > data.size()) end = data.size();
  std::size_t i = start;
  std::size_t unit_begin = 0;
  bool in_unit = false;
  while (i + 3 <= end) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (in_unit) {
        // A four-byte start code's leading zero is not part of the unit before it.
        std::size_t unit_end = i;
        if (unit_end > unit_begin && data[unit_end - 1] == 0) --unit_end;
        units.push_back({unit_begin, unit_end});
      }
      unit_begin = i + 3;
      in_unit = true;
      i += 3;
    } else {
      ++i;
    }
  }
  if (in_unit) units.push_back({unit_begin, end});
  return units;
}

int findH264ParameterSet(const std::uint8_t* frame, std::size_t start, std::size_t end, int type, std::uint8_t* out,
                         int* length) {
  const std::span<const std::uint8_t> data(frame, end);
  for (const NalUnit& u : split_nal_units(data, start, end)) {
    if (u.end <= u.begin || h264_type(data[u.begin]) != type) continue;
    const std::size_t n = 4 + (u.end - u.begin);
    if (!out || !length || *length < 0 || n > static_cast<std::size_t>(*length)) return -3;
    std::memcpy(out, kStartCode, 4);
    std::memcpy(out + 4, data.data() + u.begin, u.end - u.begin);
    *length = static_cast<int>(n);
    return 0;
  }
  return -1;
}

std::optional<std::vector<std::uint8_t>> findHevcParameterSets(const std::uint8_t* frame, std::size_t start,
                                                               std::size_t end) {
  const std::span<const std::uint8_t> data(frame, end);
  std::vector<std::uint8_t> out;
  int wanted = 32;  // video, then sequence, then picture parameter set
  for (const NalUnit& u : split_nal_units(data, start, end)) {
    if (u.end <= u.begin || hevc_type(data[u.begin]) != wanted) continue;
    append_unit(out, data.data() + u.begin, u.end - u.begin);
    if (++wanted > 34) return out;
  }
  return std::nullopt;
}

ProfileLevel h264_profile_level(std::span<const std::uint8_t> parameter_sets) {
  const auto sps = rbsp(unit_of(parameter_sets, 7, false), 4);
  ProfileLevel pl;
  if (sps.size() < 4) return pl;
  pl.profile = sps[1];  // profile_idc
  pl.level = sps[3];    // level_idc
  return pl;
}

ProfileLevel hevc_profile_level(std::span<const std::uint8_t> parameter_sets) {
  // NAL head (2 bytes), VPS id / max sub-layers / nesting (1 byte), then the profile, tier
  // and level: profile space, tier and profile_idc (1 byte), 4 compatibility bytes,
  // 6 constraint bytes, level_idc.
  const auto sps = rbsp(unit_of(parameter_sets, 33, true), 15);
  ProfileLevel pl;
  if (sps.size() < 15) return pl;
  pl.profile = sps[3] & 0x1F;
  pl.level = sps[14];
  return pl;
}

}  // namespace dremon
