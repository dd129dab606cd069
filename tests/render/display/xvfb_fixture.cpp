/*
 * Runs a private Xvfb server in a child process, reads back the display number it picks through a
 * pipe, points DISPLAY and SDL at it, and opens the Xlib connection that make_window uses. grab
 * runs ffmpeg's x11grab to read a screen rectangle as packed RGB24 bytes. The free functions
 * convert, rotate, cut and score such pictures. libswscale turns I420 or RGB24 into RGB24 of a
 * given size. start must succeed before make_window, since dpy_ stays null otherwise. The
 * destructor closes the connection before it terminates and reaps the child.
 */
#include "xvfb_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xvfbtest {

bool Xvfb::start(int width, int height) {
  int fds[2];
  // The pipe carries the display number: Xvfb writes it, ended by a newline, to the descriptor
  // given with -displayfd.
  if (pipe(fds) != 0) return false;
  // 24-bit depth, e.g. the defaults give "1280x720x24".
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = fork();
  if (pid_ == 0) {
    // Xvfb ends with the test, and never holds the test's output open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // The child keeps only the write end, whose number is handed to Xvfb.
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
          static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the atexit handlers copied from the test by fork.
    _exit(127);
  }
  // The parent drops its write end, so read returns 0 instead of blocking if Xvfb exits without
  // writing.
  close(fds[1]);
  char buf[32] = {};
  std::size_t got = 0;
  // Reads until a newline, end of file, or 31 bytes, keeping the last byte zero for atoi; "1\n" in
  // one read gives n = 2, the newline is found, got = 2 and the loop ends.
  while (got < sizeof buf - 1) {
    const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0 || std::memchr(buf, '\n', got + static_cast<std::size_t>(n))) {
      if (n > 0) got += static_cast<std::size_t>(n);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  // Nothing read means Xvfb or the exec ended first; pid_ stays set so the destructor still reaps
  // the child.
  if (got == 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return false;
  }
  // atoi stops at the newline: "1\n" becomes ":1".
  name_ = ":" + std::to_string(std::atoi(buf));
  setenv("DISPLAY", name_.c_str(), 1);
  // Xvfb has no graphics processor: SDL's software renderer, not OpenGL emulated on the CPU.
  setenv("SDL_RENDER_DRIVER", "software", 1);
  // On failure the server keeps running until the destructor.
  dpy_ = XOpenDisplay(name_.c_str());
  if (!dpy_) std::fprintf(stderr, "cannot open %s\n", name_.c_str());
  return dpy_ != nullptr;
}

Xvfb::~Xvfb() {
  if (dpy_) XCloseDisplay(dpy_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting reaps the child so it does not linger as a zombie.
    waitpid(pid_, nullptr, 0);
  }
}

Window Xvfb::make_window(int width, int height) {
  const Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(width),
                                       static_cast<unsigned>(height), 0, 0, 0);
  XMapWindow(dpy_, w);
  // Waits until the server has handled the create and map requests, so later drawing or grabbing
  // sees the window.
  XSync(dpy_, False);
  return w;
}

Bytes Xvfb::grab(int x, int y, int width, int height) const {
  // "name+x,y" picks the offset; one frame goes to stdout as rgb24, so a success yields width *
  // height * 3 bytes, and a failed popen yields none.
  const std::string cmd = "/usr/bin/ffmpeg -v error -f x11grab -draw_mouse 0 -video_size " + std::to_string(width) +
                          "x" + std::to_string(height) + " -i " + name_ + "+" + std::to_string(x) + "," +
                          std::to_string(y) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
  Bytes out;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
  }
  return out;
}

namespace {

Bytes convert(const std::uint8_t* const planes[3], const int strides[3], AVPixelFormat from, int w, int h, int out_w,
              int out_h) {
  Bytes out(static_cast<std::size_t>(out_w) * out_h * 3);
  // One context per call, freed at once; the output rows are packed at out_w * 3 bytes.
  SwsContext* sws = sws_getContext(w, h, from, out_w, out_h, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::uint8_t* dst[1] = {out.data()};
  const int dst_stride[1] = {out_w * 3};
  sws_scale(sws, planes, strides, 0, h, dst, dst_stride);
  sws_freeContext(sws);
  return out;
}

}  // namespace

Bytes i420_to_rgb(const Bytes& i420, int w, int h, int out_w, int out_h) {
  // Packed I420 is Y (w * h), then U and V of (w/2) * (h/2) each; for 320x240, U starts at 76800
  // and V at 96000.
  const std::uint8_t* planes[3] = {i420.data(), i420.data() + w * h, i420.data() + w * h + (w / 2) * (h / 2)};
  const int strides[3] = {w, w / 2, w / 2};
  return convert(planes, strides, AV_PIX_FMT_YUV420P, w, h, out_w, out_h);
}

Bytes scale_rgb(const Bytes& rgb, int w, int h, int out_w, int out_h) {
  const std::uint8_t* planes[3] = {rgb.data(), nullptr, nullptr};
  const int strides[3] = {w * 3, 0, 0};
  return convert(planes, strides, AV_PIX_FMT_RGB24, w, h, out_w, out_h);
}

// Pixel (x, y) goes to row x, column h - 1 - y of an h-wide picture; for w = 3, h = 2 the top-left
// pixel lands top-right.
Bytes turn_clockwise(const Bytes& rgb, int w, int h) {
  Bytes out(rgb.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      std::memcpy(&out[(static_cast<std::size_t>(x) * h + (h - 1 - y)) * 3],
                  &rgb[(static_cast<std::size_t>(y) * w + x) * 3], 3);
  return out;
}

// Copies rows y to y + h - 1, w pixels each from column x, rows being stride_px pixels apart.
Bytes crop(const Bytes& rgb, int stride_px, int x, int y, int w, int h) {
  Bytes out;
  for (int row = y; row < y + h; ++row) {
    const auto* p = &rgb[(static_cast<std::size_t>(row) * stride_px + x) * 3];
    out.insert(out.end(), p, p + static_cast<std::size_t>(w) * 3);
  }
  return out;
}

double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  // MSE 1 gives 10 * log10(65025), about 48.1 dB; identical pictures give 99 instead of dividing
  // by zero.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace xvfbtest
