// Muxes recorded video frames into FLV the way a play does, for the checks with ffprobe
// and ffmpeg.
//
//   flv_tool RECORDS OUT.flv [ATTACH_AFTER LATE.flv]
//
// RECORDS holds frames as [u32 LE length][frame]. OUT.flv gets everything from the first
// byte; LATE.flv is what a connection attached after ATTACH_AFTER frames receives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "flv/flv_muxer.h"
#include "testsupport/records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& to, const std::uint8_t* p, std::size_t n) { to.insert(to.end(), p, p + n); }

bool save(const char* path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: flv_tool RECORDS OUT.flv [ATTACH_AFTER LATE.flv]\n");
    return 2;
  }
  bool whole = false;
  const std::vector<Bytes> frames = testsupport::read_records(argv[1], &whole);
  if (!whole) {
    std::fprintf(stderr, "bad records file\n");
    return 1;
  }
  const std::size_t attach_after = argc == 5 ? std::strtoul(argv[3], nullptr, 10) : frames.size();

  auto muxer = gw::FlvMuxer::create();
  Bytes full, late;
  bool late_started = false;
  Bytes buffer(4096);  // small, so that growing on -2 is exercised too
  for (std::size_t i = 0; i < frames.size(); ++i) {
    muxer->write_frame(gw::FlvMuxer::kVideoFrame, frames[i].data(), frames[i].size());
    for (;;) {
      std::size_t len = buffer.size();
      gw::FlvChunkInfo info;
      const int r = muxer->read(buffer.data(), len, &info);
      if (r == -1) break;
      if (r == -2) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      append(full, buffer.data(), len);
      if (i >= attach_after) {
        if (!late_started && info.key_frame) {
          late_started = true;
          if (!info.stream_start) late = muxer->header_bytes();
        }
        if (late_started) append(late, buffer.data(), len);
      }
    }
  }
  std::printf("frames %zu dropped %llu tags %llu\n", frames.size(),
              static_cast<unsigned long long>(muxer->frames_dropped()),
              static_cast<unsigned long long>(muxer->tags_written()));
  if (!save(argv[2], full)) return 1;
  if (argc == 5 && !save(argv[4], late)) return 1;
  return 0;
}
