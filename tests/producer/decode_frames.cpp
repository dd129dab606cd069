// Media audio frames through the project's decoder set: reads records (u32 LE length, the
// frame) and writes the decoded 16-bit PCM, one frame after the other.
//
//   decode_frames IN.records OUT.s16le   (prints the frames decoded and the bytes written)
#include <cstdio>
#include <fstream>
#include <vector>

#include "audiocodec/audio_frame_decoder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: decode_frames IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ofstream out(argv[2], std::ios::binary);
  AudioFrameDecoder_Startup(nullptr);
  AudioFrameDecoder* set = AudioFrameDecoder_Create();
  unsigned char len[4];
  long frames = 0, bytes = 0;
  while (in.read(reinterpret_cast<char*>(len), 4)) {
    const unsigned n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<unsigned>(len[3]) << 24;
    std::vector<char> f(n);
    if (!in.read(f.data(), n)) break;
    short* pcm = nullptr;
    const int got = AudioFrameDecoder_Decode(set, f.data(), static_cast<int>(n), 0, &pcm);
    if (got > 0) {
      out.write(reinterpret_cast<const char*>(pcm), got);
      ++frames;
      bytes += got;
    }
  }
  AudioFrameDecoder_Delete(set);
  AudioFrameDecoder_Cleanup();
  std::printf("%ld %ld\n", frames, bytes);
  return 0;
}
