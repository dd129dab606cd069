// Plays raw 16-bit mono files through the player on ALSA's default device, for the Python
// checks: player_tool MODE BLOCK_BYTES RATE FILE [RATE FILE ...]
// Each file is cut into blocks of BLOCK_BYTES and played at its RATE. Prints "open <result>"
// and, per file, "played <blocks> refused <blocks>". Exit 0 when every block was taken.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "audioplayer/audio_player.h"

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    std::fprintf(stderr, "usage: %s MODE BLOCK_BYTES RATE FILE [RATE FILE ...]\n", argv[0]);
    return 2;
  }
  const int mode = std::atoi(argv[1]);
  const int block = std::atoi(argv[2]);
  AudioPlayer* player = nullptr;
  int r = AudioPlayer_Open(&player, -1, mode);
  std::printf("open %d\n", r);
  if (r != 0) return 1;
  bool all = true;
  for (int i = 3; i + 1 < argc; i += 2) {
    const int rate = std::atoi(argv[i]);
    std::ifstream f(argv[i + 1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int played = 0, refused = 0;
    for (std::size_t at = 0; at + static_cast<std::size_t>(block) <= bytes.size();
         at += static_cast<std::size_t>(block)) {
      std::vector<short> pcm(static_cast<std::size_t>(block) / 2);
      std::copy_n(bytes.data() + at, block, reinterpret_cast<char*>(pcm.data()));
      // The file device plays at once: a busy player here is a fault.
      if (AudioPlayer_Play(player, pcm.data(), block, rate) == 0)
        ++played;
      else
        ++refused;
    }
    std::printf("played %d refused %d\n", played, refused);
    all = all && refused == 0;
  }
  AudioPlayer_Close(player);
  return all ? 0 : 1;
}
