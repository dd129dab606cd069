// Encodes raw 16-bit mono PCM into media audio frames with the audio codec library's frame
// encoder, for the end-to-end checks: frame_encode_tool NAME IN.s16le OUT.records
// NAME is an encoder codec name ("G711A", "G711U", "AMR", "OPUS", ...); OUT gets one record
// ([u32 LE length][frame]) per whole packet of IN. Prints "<frames> frames of <bytes> PCM bytes".
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "audiocodec/audio_frame_encoder.h"
#include "media/bytes.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NAME IN.s16le OUT.records\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AudioFrameEncoder_Startup(nullptr);
  int packet = 0;
  AudioFrameEncoder* enc = AudioFrameEncoder_Create(0, argv[1], 0, &packet);
  if (!enc || packet <= 0) {
    std::fprintf(stderr, "no encoder for %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  std::vector<short> pcm(static_cast<std::size_t>(packet) / 2);
  std::vector<std::uint8_t> frame(4096);
  int frames = 0;
  for (std::size_t at = 0; at + static_cast<std::size_t>(packet) <= raw.size();
       at += static_cast<std::size_t>(packet)) {
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] =
          static_cast<short>(media::bytes::get_le16(reinterpret_cast<const std::uint8_t*>(raw.data()) + at + 2 * i));
    int n = AudioFrameEncoder_Encode(enc, pcm.data(), packet, frame.data(), static_cast<int>(frame.size()));
    if (n <= 12) {
      std::fprintf(stderr, "encode failed: %d\n", n);
      return 1;
    }
    std::uint8_t len[4];
    media::bytes::put_le32(len, static_cast<std::uint32_t>(n));
    out.write(reinterpret_cast<const char*>(len), 4);
    out.write(reinterpret_cast<const char*>(frame.data()), n);
    ++frames;
  }
  AudioFrameEncoder_Delete(enc);
  AudioFrameEncoder_Cleanup();
  std::printf("%d frames of %d PCM bytes\n", frames, packet);
  return out ? 0 : 1;
}
