// The clip the data channel benchmarks send: the frames of the records file that
// WBT_BENCH_CLIP names (up to the first record without a frame), or, without one or when
// it holds none, 250 made-up frames of 40 KiB with a 256 KiB key frame every 25.
#pragma once

#include <cstdlib>
#include <utility>
#include <vector>

#include "testsupport/records.h"

namespace testsupport {

inline std::vector<Bytes> bench_clip_frames() {
  std::vector<Bytes> frames;
  if (const char* path = std::getenv("WBT_BENCH_CLIP")) {
    for (auto& [type, frame] : read_typed_records(path)) {
      if (frame.empty()) break;
      frames.push_back(std::move(frame));
    }
    if (!frames.empty()) return frames;
  }
  for (int i = 0; i < 250; ++i) {
    Bytes f(i % 25 == 0 ? 256 * 1024 : 40 * 1024, static_cast<std::uint8_t>(i));
    f[8] = i % 25 == 0;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace testsupport
