#include "flv/annexb.h"

namespace gw::flv {

std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  const std::size_t n = data.size();
  const std::uint8_t* d = data.data();
  std::size_t i = from;
  // Looks at the third byte of each candidate: above 1 rules out a start code at any of
  // the three positions it could belong to, so most of the stream is stepped over by 3.
  while (i + 3 <= n) {
    const std::uint8_t c = d[i + 2];
    if (c > 1) {
      i += 3;
    } else if (c == 0) {
      i += 1;
    } else if (d[i] == 0 && d[i + 1] == 0) {
      return i;
    } else {
      i += 3;
    }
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
