// Record files, the container of the test clips (written by tests/peers/media): each record
// is a 4-byte little-endian length followed by that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "media/bytes.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// The records of the file at `path`, in order, up to the first one the file cuts short.
// `whole`, when given, tells whether the file ended exactly after a record.
inline std::vector<Bytes> read_records(const std::string& path, bool* whole = nullptr) {
  std::ifstream in(path, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (data.size() - at >= 4) {
    const std::size_t n = media::bytes::get_le32(&data[at]);
    if (n > data.size() - at - 4) break;
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(at + 4);
    out.emplace_back(first, first + static_cast<std::ptrdiff_t>(n));
    at += 4 + n;
  }
  if (whole) *whole = at == data.size();
  return out;
}

// Records whose first byte is a frame type (the clips the channel tools send): the type and
// the frame, up to the first record cut short or empty.
inline std::vector<std::pair<int, Bytes>> read_typed_records(const std::string& path) {
  std::vector<std::pair<int, Bytes>> out;
  for (const Bytes& r : read_records(path)) {
    if (r.empty()) break;
    out.emplace_back(r[0], Bytes(r.begin() + 1, r.end()));
  }
  return out;
}

}  // namespace testsupport
