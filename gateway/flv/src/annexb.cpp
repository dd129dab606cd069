#include "flv/annexb.h"

#include <cstring>

namespace gw::flv {

std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  const std::size_t n = data.size();
  const std::uint8_t* d = data.data();
  // A start code ends in 01 after two zeros. Encoded data holds a 01 byte rarely (emulation
  // prevention keeps 00 00 01 out of it), so searching for the 01 with memchr steps over
  // almost all of a picture at memory speed.
  std::size_t i = from + 2;
  while (i < n) {
    const void* hit = std::memchr(d + i, 0x01, n - i);
    if (hit == nullptr) break;
    const std::size_t j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    if (d[j - 1] == 0 && d[j - 2] == 0) return j - 2;
    i = j + 1;
  }
  return n;
}

void split_annexb(std::span<const std::uint8_t> data, std::vector<NalUnit>& out) {
  out.clear();
  const std::size_t n = data.size();
  std::size_t sc = find_start_code(data, 0);
  while (sc < n) {
    const std::size_t begin = sc + 3;
    const std::size_t next = find_start_code(data, begin);
    std::size_t end = next;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) {
      out.push_back(NalUnit{static_cast<std::uint8_t>(data[begin] & 0x1F), data.subspan(begin, end - begin)});
    }
    sc = next;
  }
}

}  // namespace gw::flv
