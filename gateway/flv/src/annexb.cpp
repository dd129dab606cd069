/*
 * Cuts each unit from one start code to the next and drops its trailing zeros.
 */
#include "flv/annexb.h"

namespace gw::flv {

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
