// What a caller sets for the display of an instance: window, monitor, drawing path,
// aspect ratio, rotation, rectangles and the draw callback. The window display itself
// is not part of this build: no window can be set (SetWindow answers -1), the other
// settings are kept as given.
#pragma once

#include <mutex>

namespace render {

using DrawCallback = void (*)(void* user, void* dc, int src_left, int src_top, int src_width, int src_height,
                              int dst_x, int dst_y, int dst_width, int dst_height);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class DisplaySettings {
 public:
  // -1: no window can be shown.
  int set_window(void* window);
  // 0, or -6 when the index is not below the number of monitors (the default display).
  int set_monitor(int index, int origin_x, int origin_y);
  int set_ddraw(bool on);
  bool ddraw() const;
  void set_fix_aspect(bool on);
  void set_auto_fix_aspect(bool on);
  void set_rotate(int mode);
  void set_dest_rect(const Rect& r);
  void set_src_rect(const Rect& r);
  void set_draw_callback(DrawCallback cb, void* user);
  bool has_window() const;

 private:
  // The display lock: every field below.
  mutable std::mutex lock_;
  void* window_ = nullptr;
  int monitor_ = 0;
  int origin_x_ = 0;
  int origin_y_ = 0;
  bool ddraw_ = true;
  bool fix_aspect_ = false;
  bool auto_fix_aspect_ = true;
  int rotate_ = 0;
  Rect dest_;
  bool dest_fixed_ = false;
  Rect src_;
  bool src_fixed_ = false;
  DrawCallback draw_cb_ = nullptr;
  void* draw_user_ = nullptr;
};

}  // namespace render
