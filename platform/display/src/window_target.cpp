#include "display/window_target.h"

#include <SDL2/SDL.h>
#include <X11/Xlib.h>

#include "sdl_service.h"

namespace platform::display {

struct WindowTarget::State {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  PixelFormat texture_format = PixelFormat::kI420;
  int texture_w = 0;
  int texture_h = 0;
  int window_w = 0;  // the size the renderer was made for
  int window_h = 0;

  void release_texture() {
    if (texture) SDL_DestroyTexture(texture);
    texture = nullptr;
  }
  void release() {
    release_texture();
    if (renderer) SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    // A window made from the caller's is only forgotten by SDL, never destroyed.
    if (window) SDL_DestroyWindow(window);
    window = nullptr;
  }
  // The window and its renderer for the X window's present size: false when SDL takes
  // neither.
  bool make(unsigned long xid, int w, int h) {
    release();
    window = SDL_CreateWindowFrom(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(xid)));
    if (!window) return false;
    renderer = SDL_CreateRenderer(window, -1, 0);
    if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    window_w = w;
    window_h = h;
    return renderer != nullptr;
  }
};

namespace {

// The window's size, or false when it is no window (destroyed, or never one).
bool window_size(Service& s, unsigned long xid, int& w, int& h) {
  XWindowAttributes a;
  if (XGetWindowAttributes(s.x_display(), static_cast<Window>(xid), &a) == 0) return false;
  w = a.width;
  h = a.height;
  return true;
}

Uint32 sdl_format(PixelFormat f) {
  switch (f) {
    case PixelFormat::kI420:
      return SDL_PIXELFORMAT_IYUV;
    case PixelFormat::kNV12:
      return SDL_PIXELFORMAT_NV12;
    case PixelFormat::kBGR24:
      return SDL_PIXELFORMAT_BGR24;
  }
  return SDL_PIXELFORMAT_UNKNOWN;
}

SDL_Rect sdl_rect(const Rect& r) { return SDL_Rect{r.x, r.y, r.w, r.h}; }

}  // namespace

WindowTarget::WindowTarget(std::shared_ptr<Service> service, unsigned long window)
    : service_(std::move(service)), window_(window), state_(std::make_unique<State>()) {}

int WindowTarget::create(unsigned long window, std::unique_ptr<WindowTarget>& out) {
  out.reset();
  if (window == 0) return -1;
  std::shared_ptr<Service> service = Service::acquire();
  if (!service) return -1;
  std::unique_ptr<WindowTarget> t(new WindowTarget(service, window));
  bool ok = false;
  service->run([&] {
    int w = 0;
    int h = 0;
    ok = window_size(*service, window, w, h) && t->state_->make(window, w, h);
  });
  if (!ok) return -1;  // the destructor releases what was made
  out = std::move(t);
  return 0;
}

WindowTarget::~WindowTarget() {
  service_->run([this] { state_->release(); });
}

int WindowTarget::size(int& width, int& height) {
  bool ok = false;
  service_->run([&] { ok = window_size(*service_, window_, width, height); });
  return ok ? 0 : -1;
}

int WindowTarget::draw(const Frame& f, const Place& place) {
  int result = 0;
  service_->run([&] {
    State& s = *state_;
    int w = 0;
    int h = 0;
    if (!window_size(*service_, window_, w, h)) {
      result = -1;
      return;
    }
    // SDL hears nothing of a window it did not make being resized: made again then.
    if ((w != s.window_w || h != s.window_h || !s.renderer) && !s.make(window_, w, h)) {
      result = -3;
      return;
    }
    Rect src;
    Rect dst;
    place(w, h, src, dst);
    // YUV textures take whole chroma samples: an odd last row or column is left out.
    const bool yuv = f.format != PixelFormat::kBGR24;
    const int tw = yuv ? f.width & ~1 : f.width;
    const int th = yuv ? f.height & ~1 : f.height;
    if (tw <= 0 || th <= 0) {
      result = -4;
      return;
    }
    if (!s.texture || s.texture_format != f.format || s.texture_w != tw || s.texture_h != th) {
      s.release_texture();
      s.texture = SDL_CreateTexture(s.renderer, sdl_format(f.format), SDL_TEXTUREACCESS_STREAMING, tw, th);
      if (!s.texture) {
        result = -4;
        return;
      }
      // Scaled with filtering, as display hardware scales.
      SDL_SetTextureScaleMode(s.texture, SDL_ScaleModeLinear);
      s.texture_format = f.format;
      s.texture_w = tw;
      s.texture_h = th;
    }
    int updated;
    switch (f.format) {
      case PixelFormat::kI420:
        updated = SDL_UpdateYUVTexture(s.texture, nullptr, f.planes[0], f.pitches[0], f.planes[1], f.pitches[1],
                                       f.planes[2], f.pitches[2]);
        break;
      case PixelFormat::kNV12:
        updated = SDL_UpdateNVTexture(s.texture, nullptr, f.planes[0], f.pitches[0], f.planes[1], f.pitches[1]);
        break;
      default:
        updated = SDL_UpdateTexture(s.texture, nullptr, f.planes[0], f.pitches[0]);
        break;
    }
    if (updated != 0) {
      result = -4;
      return;
    }
    const SDL_Rect from = sdl_rect(src);
    const SDL_Rect to = sdl_rect(dst);
    SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);
    SDL_RenderClear(s.renderer);
    SDL_RenderCopy(s.renderer, s.texture, &from, &to);
    SDL_RenderPresent(s.renderer);
    // Destroyed while we drew: the picture did not reach it.
    if (!window_size(*service_, window_, w, h)) result = -1;
  });
  return result;
}

int monitor_count() {
  std::shared_ptr<Service> service = Service::acquire();
  if (!service) return 1;
  int n = 0;
  service->run([&] { n = SDL_GetNumVideoDisplays(); });
  return n > 1 ? n : 1;
}

}  // namespace platform::display
