// Pictures shown in a window that the caller made and names by its X11 Window id: the
// window, a renderer for it and a streaming texture, over SDL2.
//
// Threads: every SDL call of the process runs on one thread of its own, started when the
// first window is attached (or the monitors are counted) and ended with SDL when the last
// target goes. Renderers are bound to the thread that made them, and one X connection
// driven by one thread needs no locking. Calls here hand their work to that thread and
// wait for it; the pixels passed in are read before the call returns.
//
// The renderer is SDL's choice for the window (a graphics processor's when there is one);
// the environment variable SDL_RENDER_DRIVER names another ("software" under Xvfb). SDL
// is started without its signal handlers and leaves the screen saver alone.
//
// A window that its owner destroyed makes drawing fail (-1): X errors on SDL's connection
// are taken by this layer instead of ending the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::display {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

enum class PixelFormat { kI420, kNV12, kBGR24 };

// One picture: planes and their pitches (I420: Y, U, V; NV12: Y, interleaved UV; BGR24:
// one plane of B, G, R bytes).
struct Frame {
  PixelFormat format = PixelFormat::kI420;
  int width = 0;
  int height = 0;
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int pitches[3] = {0, 0, 0};
};

class Service;

class WindowTarget {
 public:
  // Attaches to the window: 0; -1 when SDL cannot start (no display) or the window cannot
  // be used (not a window, or no renderer for it).
  static int create(unsigned long window, std::unique_ptr<WindowTarget>& out);
  ~WindowTarget();
  WindowTarget(const WindowTarget&) = delete;
  WindowTarget& operator=(const WindowTarget&) = delete;

  // The window's size now: 0; -1 when the window is gone.
  int size(int& width, int& height);

  // Where a picture goes, from the window's size: the part of the picture and the part of
  // the window, in pixels.
  using Place = std::function<void(int window_w, int window_h, Rect& src, Rect& dst)>;
  // Shows one picture: the window cleared to black, the source part of the picture scaled
  // into the destination, presented. 0; -1 the window is gone; -3 no renderer for it; -4
  // no texture for the picture.
  int draw(const Frame& frame, const Place& place);

  unsigned long window() const { return window_; }

 private:
  struct State;
  WindowTarget(std::shared_ptr<Service> service, unsigned long window);

  std::shared_ptr<Service> service_;
  unsigned long window_;
  std::unique_ptr<State> state_;  // touched on the SDL thread only
};

// The monitors SDL knows (starting it for the count when no window holds it): at least 1.
int monitor_count();

}  // namespace platform::display
