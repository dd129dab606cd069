// JPEG snapshots of one picture: Snapshot_SaveToFileJPG called repeatedly on a 24-bit
// picture (B, G, R bytes, top row first) read from a file; prints the median and the
// other quartiles in ms. Also writes the picture as the library's BMP, for cjpeg.
//   bench_snapshot PICTURE.bgr WIDTH HEIGHT OUT_DIR [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "snapshot/snapshot.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_snapshot PICTURE.bgr WIDTH HEIGHT OUT_DIR [REPEATS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> pic((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int w = std::atoi(argv[2]);
  const int h = std::atoi(argv[3]);
  const std::string dir = argv[4];
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 31;
  if (pic.size() != static_cast<std::size_t>(w) * h * 3) {
    std::fprintf(stderr, "picture is %zu bytes, not %d x %d x 3\n", pic.size(), w, h);
    return 2;
  }
  if (snapshot::Snapshot_SaveToFileBMP((dir + "/picture.bmp").c_str(), pic.data(), w, h) != 0) return 3;
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (snapshot::Snapshot_SaveToFileJPG((dir + "/ours.jpg").c_str(), pic.data(), w, h) != 0) return 4;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("p25 %.3f median %.3f p75 %.3f\n", ms[ms.size() / 4], ms[ms.size() / 2], ms[ms.size() * 3 / 4]);
  return 0;
}
