/*
 * Carries out a display's settings and pictures under one lock. Changes of window, monitor,
 * DirectDraw flag or draw callback release the window target and make it again through
 * set_ddraw_locked. Aspect, rotation and rectangle changes only alter layout_ and take effect at
 * the next picture. display_rgb and display_yuv turn the picture into planes_ when a rotation is
 * set, describe it as a Frame, and let the target draw it with source and destination rectangles
 * from place() for the window's size at that moment. A YUV draw that finds no texture turns
 * DirectDraw off, so wants_rgb() sends later pictures down the RGB road.
 */
#include "display/displayer.h"

#include <cstring>

#include "rotate.h"

namespace render::display {

namespace pd = platform::display;

// The log is keyed by this object's address, which goes into its file name.
Displayer::Displayer() : log_(this) {}

Displayer::~Displayer() {
  std::lock_guard<std::mutex> hold(lock_);
  release_locked();
  log_.entry("Displayer_Close");
}

void Displayer::release_locked() {
  // Logged only when a target existed, so releasing twice leaves one line.
  if (target_) log_.entry("CloseDDraw %p", window_);
  target_.reset();
}

int Displayer::set_ddraw_locked() {
  release_locked();
  // With no window the target stays empty and the answer is 0; the display calls then answer -1.
  if (!window_) return 0;
  // Both roads draw through the window's renderer; the log names the road.
  log_.entry(ddraw_ && !draw_cb_ ? "InitDDrawYUV" : "InitDDrawRGB");
  // Any non-zero code from the window layer becomes -1 and leaves target_ empty.
  return pd::WindowTarget::create(reinterpret_cast<std::uintptr_t>(window_), target_) == 0 ? 0 : -1;
}

int Displayer::set_window(void* window) {
  std::lock_guard<std::mutex> hold(lock_);
  log_.entry("Displayer_SetWindow");
  // Every call, even with the same window, drops a fixed destination rectangle, so pictures go
  // back to filling the client area.
  layout_.dest_fixed = false;
  if (window == window_) return 0;
  window_ = window;
  // A window that cannot be shown is not taken: the next call tries again.
  const int r = set_ddraw_locked();
  if (r != 0) window_ = nullptr;
  return r;
}

int Displayer::set_monitor(int index, int origin_x, int origin_y) {
  // Counting starts SDL's video part when no window holds it yet; index 0, the default
  // display, is always there.
  if (index < 0 || (index > 0 && index >= pd::monitor_count())) return -6;
  std::lock_guard<std::mutex> hold(lock_);
  log_.entry("Displayer_SetMonitor");
  // Same monitor and origin: the target is kept as it is.
  if (index == monitor_ && origin_x == origin_x_ && origin_y == origin_y_) return 0;
  monitor_ = index;
  origin_x_ = origin_x;
  origin_y_ = origin_y;
  // Pictures are drawn through the window's own renderer on whichever monitor shows it:
  // the objects are made again as for any change, the picture lands where the window is.
  return set_ddraw_locked();
}

int Displayer::set_ddraw(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  log_.entry("SetDDraw");
  ddraw_ = on;
  return set_ddraw_locked();
}

bool Displayer::ddraw() const {
  std::lock_guard<std::mutex> hold(lock_);
  return ddraw_;
}

void Displayer::set_fix_aspect(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  layout_.fix_aspect = on;
}

void Displayer::set_auto_fix_aspect(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  layout_.auto_fix_aspect = on;
}

void Displayer::set_rotate(int mode) {
  std::lock_guard<std::mutex> hold(lock_);
  rotate_ = mode;
}

void Displayer::set_dest_rect(const Rect& r) {
  std::lock_guard<std::mutex> hold(lock_);
  layout_.dest = r;
  layout_.dest_fixed = true;
}

void Displayer::set_src_rect(const Rect& r) {
  std::lock_guard<std::mutex> hold(lock_);
  layout_.src = r;
  layout_.src_fixed = true;
}

void Displayer::set_draw_callback(DrawCallback cb, void* user) {
  std::lock_guard<std::mutex> hold(lock_);
  log_.entry("Displayer_SetCallBack");
  draw_cb_ = cb;
  draw_user_ = user;
  // Its result is ignored: when the target cannot be made, window_ stays set with no target and
  // pictures answer -1.
  set_ddraw_locked();
}

bool Displayer::has_window() const {
  std::lock_guard<std::mutex> hold(lock_);
  return window_ != nullptr;
}

bool Displayer::wants_rgb() const {
  std::lock_guard<std::mutex> hold(lock_);
  return window_ && (!ddraw_ || draw_cb_);
}

Placement Displayer::placement(int pic_w, int pic_h, int win_w, int win_h) const {
  return place(pic_w, pic_h, win_w, win_h, layout_);
}

namespace {
// Rotation values outside 1..3 show the picture unturned.
bool turned(int rotate) { return rotate >= 1 && rotate <= 3; }
bool quarter(int rotate) { return rotate == 1 || rotate == 3; }
}  // namespace

int Displayer::display_rgb(int width, int height, const std::uint8_t* bgr) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!window_ || !target_) return -1;
  // Only the recorded size and a log line change here; the target is not made again.
  if (width != surface_w_ || height != surface_h_) {
    log_.entry("doDisplay SetDDraw");
    surface_w_ = width;
    surface_h_ = height;
  }
  pd::Frame f;
  f.format = pd::PixelFormat::kBGR24;
  // A quarter turn swaps the sides: a 1920 x 1080 picture becomes a 1080 x 1920 frame with a pitch
  // of 3240 bytes.
  f.width = quarter(rotate_) ? height : width;
  f.height = quarter(rotate_) ? width : height;
  f.pitches[0] = f.width * 3;
  // The turned picture is already a fresh copy in planes_[0], so a draw callback may draw on it
  // without a further copy.
  if (turned(rotate_)) {
    rotate_plane(bgr, width * 3, width, height, 3, rotate_, planes_[0]);
    f.planes[0] = planes_[0].data();
  } else if (draw_cb_) {
    // The callback draws on a surface of its own, never on the kept picture.
    planes_[0].assign(bgr, bgr + static_cast<std::size_t>(width) * height * 3);
    f.planes[0] = planes_[0].data();
  } else {
    // Unturned and with no callback, the caller's buffer is drawn in place and nothing is copied.
    f.planes[0] = bgr;
  }
  if (!draw_cb_) {
    // The lambda runs inside draw, still under lock_, and gets the window's size at that moment.
    return target_->draw(f, [&](int ww, int wh, pd::Rect& src, pd::Rect& dst) {
      const Placement p = placement(f.width, f.height, ww, wh);
      src = p.src;
      dst = p.dst;
    });
  }
  // With a callback the placement is fixed first from the window's present size, so the rectangles
  // the callback gets are the ones the picture is drawn with.
  int ww = 0;
  int wh = 0;
  if (target_->size(ww, wh) != 0) return -1;
  const Placement p = placement(f.width, f.height, ww, wh);
  DrawSurface surface{planes_[0].data(), f.pitches[0], f.width, f.height};
  draw_cb_(draw_user_, &surface, p.src.x, p.src.y, p.src.w, p.src.h, p.dst.x, p.dst.y, p.dst.w, p.dst.h);
  return target_->draw(f, [&](int, int, pd::Rect& src, pd::Rect& dst) {
    src = p.src;
    dst = p.dst;
  });
}

int Displayer::display_yuv(int width, int height, int y_stride, int uv_stride, const std::uint8_t* y,
                           const std::uint8_t* u, const std::uint8_t* v, int format) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!window_ || !target_) return -1;
  if (width != surface_w_ || height != surface_h_ || format != yuv_format_) {
    log_.entry("Displayer_DisplayYUV SetDDraw size %d!=%d %d!=%d format=%d", width, surface_w_, height, surface_h_,
               format);
    surface_w_ = width;
    surface_h_ = height;
    yuv_format_ = format;
  }
  const bool nv12 = format == kFormatNV12;
  pd::Frame f;
  f.format = nv12 ? pd::PixelFormat::kNV12 : pd::PixelFormat::kI420;
  f.width = quarter(rotate_) ? height : width;
  f.height = quarter(rotate_) ? width : height;
  if (turned(rotate_)) {
    // Chroma planes are half size each way, rounded down: 1920 x 1080 gives 960 x 540, which a
    // quarter turn makes 540 wide, so NV12's pitch is 1080 bytes and I420's is 540.
    const int cw = width / 2;
    const int ch = height / 2;
    rotate_plane(y, y_stride, width, height, 1, rotate_, planes_[0]);
    f.planes[0] = planes_[0].data();
    f.pitches[0] = f.width;
    const int turned_cw = quarter(rotate_) ? ch : cw;
    if (nv12) {
      // NV12's interleaved pairs are turned as 2-byte pixels, so each U and V stay together.
      rotate_plane(u, uv_stride, cw, ch, 2, rotate_, planes_[1]);
      f.planes[1] = planes_[1].data();
      f.pitches[1] = turned_cw * 2;
    } else {
      rotate_plane(u, uv_stride, cw, ch, 1, rotate_, planes_[1]);
      rotate_plane(v, uv_stride, cw, ch, 1, rotate_, planes_[2]);
      f.planes[1] = planes_[1].data();
      f.planes[2] = planes_[2].data();
      f.pitches[1] = f.pitches[2] = turned_cw;
    }
  } else {
    f.planes[0] = y;
    f.planes[1] = u;
    f.planes[2] = v;
    f.pitches[0] = y_stride;
    f.pitches[1] = uv_stride;
    f.pitches[2] = uv_stride;
  }
  const int r = target_->draw(f, [&](int ww, int wh, pd::Rect& src, pd::Rect& dst) {
    const Placement p = placement(f.width, f.height, ww, wh);
    src = p.src;
    dst = p.dst;
  });
  if (r == -4) {
    // No YUV texture for this renderer: later pictures take the RGB road.
    log_.entry("InitDDrawYUV CreateSurface %d", r);
    // Only the flag changes: the target is kept, and wants_rgb() now answers true for this window.
    ddraw_ = false;
  }
  return r;
}

}  // namespace render::display
