// The display of one render instance (Displayer): pictures shown in a window the caller
// gives by its X11 Window id.
//
// Two roads, as on the PC the library was first written for:
//   - YUV (DirectDraw on, no draw callback): the decoder's I420 or NV12 planes go into a
//     streaming YUV texture, scaled by the renderer;
//   - RGB (DirectDraw off, or a draw callback set): the 24-bit RGB picture is copied into a
//     B, G, R surface, the draw callback may draw on it, then it is shown.
// The draw callback is called on the video step's thread with the surface in place of a
// device context, after the picture is in it and before it is shown; it must not call the
// display calls of its own instance.
//
// Lock discipline: lock_ (the instance's display lock) guards every field and is held for
// each whole operation, so settings never change under a picture being shown. Under it
// only the window layer (which waits for its SDL thread), the draw callback and the debug
// log are called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "debuglog/debug_files.h"
#include "display/geometry.h"
#include "display/window_target.h"

namespace render::display {

// What the draw callback receives in place of a device context.
struct DrawSurface {
  void* pixels;  // B, G, R bytes, top row first
  int pitch;
  int width;
  int height;
};

using DrawCallback = void (*)(void* user, void* surface, int src_left, int src_top, int src_width, int src_height,
                              int dst_x, int dst_y, int dst_width, int dst_height);

inline constexpr int kFormatI420 = 2;
inline constexpr int kFormatNV12 = 3;

class Displayer {
 public:
  Displayer();
  ~Displayer();
  Displayer(const Displayer&) = delete;
  Displayer& operator=(const Displayer&) = delete;

  // An X11 Window id, or null for none. 0; -1 when the window cannot be shown (no display,
  // not a window). The same window again changes nothing.
  int set_window(void* window);
  // 0; -6 when the index is not below the number of monitors.
  int set_monitor(int index, int origin_x, int origin_y);
  int set_ddraw(bool on);
  bool ddraw() const;
  void set_fix_aspect(bool on);
  void set_auto_fix_aspect(bool on);
  // 0 none, 1 a quarter turn clockwise, 2 a half turn, 3 a quarter turn counter-clockwise.
  void set_rotate(int mode);
  void set_dest_rect(const Rect& r);
  void set_src_rect(const Rect& r);
  void set_draw_callback(DrawCallback cb, void* user);

  bool has_window() const;
  // A window is set and pictures take the RGB road.
  bool wants_rgb() const;

  // 0 shown; -1 no window, or the window is gone; -3 no renderer for the window; -4 no
  // texture or surface for the picture.
  int display_rgb(int width, int height, const std::uint8_t* bgr);
  // format 2: I420 (U and V at uv_stride); 3: NV12 (interleaved UV pairs in `u`, at
  // uv_stride; v unused).
  int display_yuv(int width, int height, int y_stride, int uv_stride, const std::uint8_t* y, const std::uint8_t* u,
                  const std::uint8_t* v, int format);

 private:
  int set_ddraw_locked();  // makes the window's objects again for the present settings
  void release_locked();
  Placement placement(int pic_w, int pic_h, int win_w, int win_h) const;

  mutable std::mutex lock_;
  void* window_ = nullptr;
  std::unique_ptr<platform::display::WindowTarget> target_;
  int monitor_ = 0;
  int origin_x_ = 0;
  int origin_y_ = 0;
  bool ddraw_ = true;
  int surface_w_ = 16;  // the size the objects were made for
  int surface_h_ = 16;
  int yuv_format_ = kFormatI420;
  Layout layout_;
  int rotate_ = 0;
  DrawCallback draw_cb_ = nullptr;
  void* draw_user_ = nullptr;
  std::vector<std::uint8_t> planes_[3];  // turned planes, or the RGB surface
  debuglog::DisplayerLog log_;
};

}  // namespace render::display
