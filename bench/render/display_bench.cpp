// libBelmar.so showing a clip in an X window (the display named by DISPLAY), one frame
// every 40 ms as a camera sends them; prints the process's CPU time, the pictures shown
// and the CPU per picture as "key=value" lines.
//   bench_belmar_display <records> <seconds> <width> <height> [rgb]
// "rgb" takes the RGB road (DirectDraw off) instead of the YUV texture.
#include <X11/Xlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "belmar/belmar.h"
#include "media/bytes.h"
#include "testsupport/records.h"

namespace {

using testsupport::read_records;

using Bytes = std::vector<std::uint8_t>;

std::atomic<int> g_pictures{0};
void on_picture(void*, int, int, const unsigned char*, int, int) { g_pictures.fetch_add(1); }

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_belmar_display <records> <seconds> <width> <height> [rgb]\n");
    return 2;
  }
  const std::vector<Bytes> clip = read_records(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const int w = std::atoi(argv[3]);
  const int h = std::atoi(argv[4]);
  const bool rgb = argc > 5 && std::strcmp(argv[5], "rgb") == 0;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy || clip.empty()) return 3;
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0);
  XMapWindow(dpy, win);
  XSync(dpy, False);

  if (Belmar_Startup(nullptr) != 0) return 4;
  hBelmar b = nullptr;
  if (Belmar_Open(&b) != 0) return 5;
  Belmar_SetPlayMode(b, 1);
  Belmar_SetBufferTime(b, 100);
  Belmar_SetDDraw(b, rgb ? 0 : 1);
  Belmar_SetVideoCallBack(b, &on_picture, nullptr, BELMAR_VIDEO_I420);
  if (Belmar_SetWindow(b, reinterpret_cast<void*>(win)) != 0) return 6;

  const double cpu0 = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const std::size_t frames = static_cast<std::size_t>(seconds) * 25;
  for (std::size_t i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
    Bytes f = clip[i % clip.size()];
    media::bytes::put_le32(f.data() + 4, static_cast<std::uint32_t>(i * 40));
    Belmar_PumpVideoFrame(b, f.data(), static_cast<int>(f.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Belmar_Close(b);
  const double cpu = cpu_seconds() - cpu0;
  Belmar_Cleanup();
  XCloseDisplay(dpy);
  std::printf("frames=%zu\npictures=%d\ncpu_s=%.3f\ncpu_ms_per_picture=%.3f\n", frames, g_pictures.load(), cpu,
              g_pictures.load() ? cpu * 1000 / g_pictures.load() : 0.0);
  return 0;
}
