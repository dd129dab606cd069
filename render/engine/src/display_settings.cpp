/*
 * Display options of an instance, each setter and getter taking lock_; rectangles given through
 * the setters are marked fixed.
 */
#include "render/display_settings.h"

namespace render {

namespace {
// Without monitor enumeration only the default display is known.
constexpr int kMonitors = 1;
}  // namespace

// Clears the fixed destination mark and returns -1.
int DisplaySettings::set_window(void*) {
  std::lock_guard<std::mutex> hold(lock_);
  dest_fixed_ = false;
  return -1;
}

int DisplaySettings::set_monitor(int index, int origin_x, int origin_y) {
  // With one known display only index 0 passes; any other index returns -6 and changes nothing.
  if (index < 0 || index >= kMonitors) return -6;
  std::lock_guard<std::mutex> hold(lock_);
  monitor_ = index;
  origin_x_ = origin_x;
  origin_y_ = origin_y;
  return 0;
}

int DisplaySettings::set_ddraw(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  ddraw_ = on;
  return 0;
}

bool DisplaySettings::ddraw() const {
  std::lock_guard<std::mutex> hold(lock_);
  return ddraw_;
}

void DisplaySettings::set_fix_aspect(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  fix_aspect_ = on;
}

void DisplaySettings::set_auto_fix_aspect(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  auto_fix_aspect_ = on;
}

void DisplaySettings::set_rotate(int mode) {
  std::lock_guard<std::mutex> hold(lock_);
  rotate_ = mode;
}

void DisplaySettings::set_dest_rect(const Rect& r) {
  std::lock_guard<std::mutex> hold(lock_);
  dest_ = r;
  // The rectangle stays marked as chosen by the caller until set_window clears the mark.
  dest_fixed_ = true;
}

void DisplaySettings::set_src_rect(const Rect& r) {
  std::lock_guard<std::mutex> hold(lock_);
  src_ = r;
  src_fixed_ = true;
}

void DisplaySettings::set_draw_callback(DrawCallback cb, void* user) {
  std::lock_guard<std::mutex> hold(lock_);
  draw_cb_ = cb;
  draw_user_ = user;
}

// True once window_ holds a window; refresh draws nothing without one.
bool DisplaySettings::has_window() const {
  std::lock_guard<std::mutex> hold(lock_);
  return window_ != nullptr;
}

}  // namespace render
