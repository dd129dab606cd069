// Pumps a script of frames (records of 'V' video and 'A' audio frames, loaded into memory
// first) through libDremon.so into one file and prints the wall and CPU time of Dremon_Open
// to Dremon_Close in milliseconds: "ms 123.4" and "cpu_ms 120.1". Driven by bench_recorder.py.
//   bench_recorder SCRIPT OUT
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "dremon/dremon.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_recorder SCRIPT OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), {});
  struct Rec {
    char kind;
    const std::uint8_t* data;
    int size;
  };
  std::vector<Rec> recs;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    const std::size_t n = all[at] | all[at + 1] << 8 | all[at + 2] << 16 | static_cast<std::size_t>(all[at + 3]) << 24;
    at += 4;
    if (n < 1 || n > all.size() - at) return 3;
    recs.push_back({static_cast<char>(all[at]), all.data() + at + 1, static_cast<int>(n - 1)});
    at += n;
  }
  Dremon_Startup(nullptr);
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  const double c0 = cpu();
  const auto t0 = std::chrono::steady_clock::now();
  hDremon h = nullptr;
  if (Dremon_Open(argv[2], &h) != 0) return 4;
  int failed = 0;
  for (const Rec& r : recs) {
    const int rc = r.kind == 'V' ? Dremon_PumpVideoFrame(h, r.data, r.size) : Dremon_PumpAudioFrame(h, r.data, r.size);
    if (rc < 0) ++failed;
  }
  const int closed = Dremon_Close(h);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = cpu();
  Dremon_Cleanup();
  std::printf("ms %.1f\ncpu_ms %.1f\nfailed %d\nclose %d\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
              c1 - c0, failed, closed);
  return failed || closed ? 1 : 0;
}
