// A display of the test's own: Xvfb started on a free display number (-displayfd), DISPLAY
// pointed at it, an X connection, windows made with Xlib, and the screen read back with
// ffmpeg's x11grab.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace xvfbtest {

using Bytes = std::vector<std::uint8_t>;

class Xvfb {
 public:
  // Starts Xvfb with one screen of the size: false (with the reason printed) when it could
  // not be started.
  bool start(int width = 1280, int height = 720);
  ~Xvfb();

  Display* display() const { return dpy_; }
  const std::string& name() const { return name_; }
  // A mapped window at (0, 0) without border.
  Window make_window(int width, int height);
  // The screen's rectangle as R, G, B bytes (x11grab, no mouse pointer).
  Bytes grab(int x, int y, int width, int height) const;

 private:
  int pid_ = -1;
  std::string name_;
  Display* dpy_ = nullptr;
};

// I420 (packed) scaled to width x height R, G, B bytes by libswscale (bilinear).
Bytes i420_to_rgb(const Bytes& i420, int w, int h, int out_w, int out_h);
// R, G, B bytes scaled by libswscale (bilinear).
Bytes scale_rgb(const Bytes& rgb, int w, int h, int out_w, int out_h);
// The R, G, B picture turned a quarter clockwise (out: h x w).
Bytes turn_clockwise(const Bytes& rgb, int w, int h);
// The part (x, y, w, h) of an R, G, B picture of width `stride_px`.
Bytes crop(const Bytes& rgb, int stride_px, int x, int y, int w, int h);
// PSNR in dB of two pictures of the same size (99 when equal).
double psnr(const Bytes& a, const Bytes& b);

}  // namespace xvfbtest
