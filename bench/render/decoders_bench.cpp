// The two external decoders against the built-in one, on the same clip and the same
// machine: each frame decoded through the decoder plug-in loader (a plug-in over the same
// libavcodec layer as the built-in decoders), through the shared-memory client (a decoder
// server process over the same layer), and by the built-in decoder directly. Prints the
// time per frame of each ("key=value" lines: median and p99 in ms).
//   bench_decoders <records> <plugin dir> <shm name> <rounds>
// The plug-in directory must hold P00001_VY/tz_common.so and P00001_<any>/OEM_VD.so (the
// frames are sent as producer 1); the decoder server must serve <shm name>.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media/bytes.h"
#include "plugin/csvd.h"
#include "shm/shm_client.h"
#include "testsupport/records.h"
#include "video_decoder/video_decoder.h"

namespace {

using testsupport::read_records;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Times {
  std::vector<double> ms;
  void add(Clock::time_point t0) { ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count()); }
  double at(double q) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
  }
  double mean() const {
    double s = 0;
    for (double v : ms) s += v;
    return ms.empty() ? 0 : s / static_cast<double>(ms.size());
  }
};

// One pass over the clip with a framedec object; false on any failure.
bool pass(framedec::FrameDecoder& d, const std::vector<Bytes>& clip, Times& t) {
  for (const Bytes& f : clip) {
    framedec::PictureView p;
    int producer = 0;
    std::string text;
    const auto t0 = Clock::now();
    const int r = d.decode(f.data() + 12, f.size() - 12, p, producer, text);
    d.unlock();
    t.add(t0);
    if (r != 0) return false;
  }
  return true;
}

bool builtin_pass(const std::vector<Bytes>& clip, Times& t) {
  std::unique_ptr<vdec::VideoDecoder> d;
  if (vdec::VideoDecoder::create(vdec::kTypeH264, 1920, 1080, d) != 0) return false;
  for (const Bytes& f : clip) {
    vdec::Picture p;
    const auto t0 = Clock::now();
    const int r = d->decode(f.data() + 40, f.size() - 40, p);
    t.add(t0);
    if (r != 0) return false;
  }
  return true;
}

void report(const char* name, Times& t) {
  std::printf("%s_mean_ms=%.3f\n%s_median_ms=%.3f\n%s_p99_ms=%.3f\n", name, t.mean(), name, t.at(0.5), name,
              t.at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_decoders <records> <plugin dir> <shm name> <rounds>\n");
    return 2;
  }
  std::vector<Bytes> clip = read_records(argv[1]);
  for (Bytes& f : clip) media::bytes::put_le16(f.data() + 16, 1);
  const int rounds = std::atoi(argv[4]);
  if (clip.empty() || csvd::CSVD_GlobalInit(argv[2]) != 0 || shmdec::SHM_CSVD_GlobalInit(argv[3]) != 0) return 3;
  Times builtin, plugin, shm;
  // Interleaved, each round in another order, so that the machine's load and the warming
  // of caches fall on all three alike; each pass starts with a new decoder (a key frame
  // first).
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      std::unique_ptr<framedec::FrameDecoder> d;
      switch ((r + k) % 3) {
        case 0:
          if (!builtin_pass(clip, builtin)) return 4;
          break;
        case 1:
          if (csvd::CSVD_Create(d, 0) != 0 || !pass(*d, clip, plugin)) return 5;
          break;
        default:
          if (shmdec::SHM_CSVD_Create(d, 0) != 0 || !pass(*d, clip, shm)) return 6;
          break;
      }
    }
  }
  std::printf("frames=%zu\n", builtin.ms.size());
  report("builtin", builtin);
  report("plugin", plugin);
  report("shm", shm);
  shmdec::SHM_CSVD_GlobalClose();
  csvd::CSVD_GlobalClose();
  return 0;
}
