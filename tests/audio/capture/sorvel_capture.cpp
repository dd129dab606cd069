// Captures through libSorvel as the gateway does (open, then Sorvel_ReadFrame2 into a
// 204800-byte buffer, one frame each time the instance's ready descriptor wakes the reader),
// for the end-to-end checks and the benchmark:
//   sorvel_capture CODEC SECONDS RECORDS [plain] [hold=MS] [small] [clock]
// RECORDS gets one record per frame taken ([u32 LE length][frame]; a silence frame is a
// record of length 0). plain: gain control, echo cancellation, noise suppression and voice
// detection off. hold=MS: nothing is read for the first MS milliseconds. small: the first
// read asks with 100 bytes. clock: the reader wakes every 10 ms instead and takes whatever
// waits (the gateway's reading before it slept on the descriptor). The instance is closed
// while it captures. SECONDS and the hold count from the open's return: under the
// sanitizers on a busy machine the open alone can take longer than a short window.
// Prints "version <text>", "open <result>", "small <result>" and "frames <n> silent <n>
// cpu_ms <ms> wall_ms <ms> loop_cpu_ms <ms> reader_cpu_ms <ms> loop_wall_ms <ms> wakes <n>":
// CPU time of the process from the open to the close, over the reading loop alone that of
// the process and of the reading thread (the rest is the instance's capture thread), and
// the reader's wake-ups.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/bytes.h"
#include "sorvel/sorvel.h"
#include "sorvel/sorvel_ready.h"

namespace {

double cpu_ms(int who = RUSAGE_SELF) {
  rusage u;
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CODEC SECONDS RECORDS [plain] [hold=MS] [small]\n", argv[0]);
    return 2;
  }
  bool plain = false, small = false, clock = false;
  int hold_ms = 0;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "plain") == 0) plain = true;
    if (std::strcmp(argv[i], "small") == 0) small = true;
    if (std::strcmp(argv[i], "clock") == 0) clock = true;
    if (std::strncmp(argv[i], "hold=", 5) == 0) hold_ms = std::atoi(argv[i] + 5);
  }
  std::printf("version %s\n", Sorvel_GetVersion());
  Sorvel_Startup(nullptr);
  const double cpu0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  _TSorvel* s = nullptr;
  const int opened = Sorvel_Open(1, argv[1], 0, &s);
  const auto opened_at = std::chrono::steady_clock::now();
  std::printf("open %d\n", opened);
  std::fflush(stdout);
  if (opened != 0) {
    Sorvel_Cleanup();
    return 0;
  }
  if (plain) {
    Sorvel_SetEnableAGC(s, 0);
    Sorvel_SetEnableAEC(s, 0);
    Sorvel_SetEnableNS(s, 0);
    Sorvel_SetEnableVAD(s, 0);
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> buf(204800);
  int frames = 0, silent_frames = 0, wakes = 0;
  const auto end = opened_at + std::chrono::milliseconds(static_cast<int>(std::atof(argv[2]) * 1000));
  if (hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  const double loop_cpu0 = cpu_ms(), reader_cpu0 = cpu_ms(RUSAGE_THREAD);
  const auto loop_t0 = std::chrono::steady_clock::now();
  // One frame: false when nothing waited.
  const auto take = [&] {
    int silent = 0;
    int n;
    if (small) {
      n = Sorvel_ReadFrame2(s, buf.data(), 100, &silent);
      if (n == 0 && !silent) return false;
      std::printf("small %d\n", n);
      small = false;
      return true;
    }
    n = Sorvel_ReadFrame2(s, buf.data(), static_cast<int>(buf.size()), &silent);
    if (n <= 0 && !silent) return false;
    std::uint8_t len[4];
    media::bytes::put_le32(len, static_cast<std::uint32_t>(n > 0 ? n : 0));
    out.write(reinterpret_cast<const char*>(len), 4);
    if (n > 0) out.write(reinterpret_cast<const char*>(buf.data()), n);
    ++frames;
    silent_frames += silent;
    return true;
  };
  const int ready = Sorvel_GetReadyFd(s);
  for (auto now = loop_t0; now < end; now = std::chrono::steady_clock::now()) {
    if (clock || ready < 0) {
      while (take()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++wakes;
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    pollfd p{ready, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 1))) != 1) continue;
    ++wakes;
    take();  // again at once while more wait: the descriptor stays readable
  }
  const double loop_cpu = cpu_ms() - loop_cpu0, reader_cpu = cpu_ms(RUSAGE_THREAD) - reader_cpu0;
  const double loop_wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loop_t0).count();
  Sorvel_Close(s);
  const double cpu = cpu_ms() - cpu0;
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  Sorvel_Cleanup();
  std::printf(
      "frames %d silent %d cpu_ms %.1f wall_ms %.1f loop_cpu_ms %.1f reader_cpu_ms %.1f loop_wall_ms %.1f wakes %d\n",
      frames, silent_frames, cpu, wall, loop_cpu, reader_cpu, loop_wall, wakes);
  return out ? 0 : 1;
}
