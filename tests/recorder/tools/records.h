// Records files of the media test helpers: [u32 LE length][bytes] entries. In the pump
// scripts each entry's first byte says what follows: 'V' a video frame, 'A' audio of the
// stream, 'C' talk audio.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testrecords {

using Bytes = std::vector<std::uint8_t>;

inline std::vector<Bytes> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes all((std::istreambuf_iterator<char>(in)), {});
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at + 4 <= all.size()) {
    const std::size_t n = all[at] | all[at + 1] << 8 | all[at + 2] << 16 | static_cast<std::size_t>(all[at + 3]) << 24;
    at += 4;
    if (n > all.size() - at) break;
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

}  // namespace testrecords
