// Pumps the video records of a script (records of 'V' video frames, loaded into memory
// first) into one render instance's AVI recording as fast as they come and prints the wall
// time of Belmar_StartRecord's start to Belmar_CloseRecord's close in milliseconds:
// "ms 123.4". Driven by bench_record.py; the instance's video step calls the same
// recording once per decoded frame.
//   bench_belmar_record SCRIPT OUT.avi
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "audiocodec/audio_frame_decoder.h"
#include "avirecorder/avi_recorder.h"
#include "record/recording.h"

namespace {

std::uint32_t tick_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_belmar_record SCRIPT OUT.avi\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), {});
  struct Rec {
    const std::uint8_t* data;
    std::size_t size;
  };
  std::vector<Rec> video;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    const std::size_t n = all[at] | all[at + 1] << 8 | all[at + 2] << 16 | static_cast<std::size_t>(all[at + 3]) << 24;
    at += 4;
    if (n < 1 || n > all.size() - at) return 3;
    if (all[at] == 'V') video.push_back({all.data() + at + 1, n - 1});
    at += n;
  }
  AviRecorder_Startup(nullptr);
  AudioFrameDecoder_Startup(nullptr);
  int rc = 0;
  {
    record::Recording rec({tick_ms, [] { return std::int64_t{std::time(nullptr)}; }});
    // The process's CPU from the recording's start to its close: the loop alone, as
    // ffmpeg's -benchmark figure is its loop alone.
    auto cpu = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    const double c0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    if (rec.start(argv[2], 0) != 0) {
      rc = 4;
    } else {
      for (const Rec& r : video) rec.video(r.data, r.size);
      rec.close();
      const auto t1 = std::chrono::steady_clock::now();
      std::printf("ms %.1f\ncpu_ms %.1f\nframes %zu\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
                  cpu() - c0, video.size());
    }
  }
  AudioFrameDecoder_Cleanup();
  AviRecorder_Cleanup();
  return rc;
}
