#include "sdl_service.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <future>

namespace platform::display {

namespace {

// The display library's process-wide SDL state (SDL and Xlib's error handler are the
// process's). Never destroyed: a window may close its service after the static destructors
// ran.
//
// Lock discipline: `lock` guards `service` (which service runs); `life` is held by whoever
// starts or stops SDL, so that a new service never starts SDL while the last one still
// stops it. Order: `lock`, then `life`. The X error handler reads the atomics only: it may
// run on any thread that talks to X.
struct SdlState {
  std::mutex lock;
  std::weak_ptr<Service> service;
  std::mutex life;
  // X errors on SDL's connection (a window destroyed under us) are ignored here: Xlib's
  // default handler would end the process. Errors of other connections go on to the
  // handler that was there before.
  std::atomic<Display*> sdl_display{nullptr};
  std::atomic<XErrorHandler> previous{nullptr};
};

SdlState& sdl_state() {
  static SdlState* const state = new SdlState;
  return *state;
}

int on_x_error(Display* d, XErrorEvent* e) {
  SdlState& state = sdl_state();
  if (d == state.sdl_display.load()) return 0;
  const XErrorHandler previous = state.previous.load();
  return previous ? previous(d, e) : 0;
}

}  // namespace

std::shared_ptr<Service> Service::acquire() {
  SdlState& state = sdl_state();
  std::lock_guard<std::mutex> hold(state.lock);
  if (std::shared_ptr<Service> running = state.service.lock()) return running;
  std::shared_ptr<Service> s(new Service());
  if (!s->start()) return nullptr;
  state.service = s;
  return s;
}

bool Service::start() {
  std::lock_guard<std::mutex> life(sdl_state().life);
  thread_ = std::thread(&Service::loop, this);
  bool ok = false;
  run([&] { ok = init_sdl(); });
  return ok;
}

Service::~Service() {
  std::lock_guard<std::mutex> life(sdl_state().life);
  if (!thread_.joinable()) return;
  run([this] { quit_sdl(); });
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Service::run(const std::function<void()>& job) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.emplace_back([&] {
      job();
      done.set_value();
    });
  }
  wake_.notify_all();
  finished.wait();
}

void Service::loop() {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    wake_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      // Stopping with nothing left: SDL's per-thread data (its error text) goes with us.
      SDL_TLSCleanup();
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

bool Service::init_sdl() {
  // The host program keeps its own SIGINT and SIGTERM handling and its screen saver;
  // windows are X11 windows.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // The software renderer writes the window's pixels straight to X, never through an
  // OpenGL texture of the window. Which renderer a window gets is SDL's choice (the
  // environment's SDL_RENDER_DRIVER names one).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "x11") != 0) {
    // Windows are named by X11 ids: no other video driver can take them.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  // SDL's X connection, learnt from a hidden window, so that our error handler stands
  // before any window of the caller is touched.
  SDL_Window* probe = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_HIDDEN);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  const bool known = probe && SDL_GetWindowWMInfo(probe, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
  if (probe) SDL_DestroyWindow(probe);
  if (!known) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  x_display_ = info.info.x11.display;
  sdl_state().sdl_display.store(x_display_);
  sdl_state().previous.store(XSetErrorHandler(on_x_error));
  return true;
}

void Service::quit_sdl() {
  if (!x_display_) return;
  // Ours goes back out, unless someone has put theirs in since.
  SdlState& state = sdl_state();
  const XErrorHandler current = XSetErrorHandler(state.previous.load());
  if (current != on_x_error) XSetErrorHandler(current);
  state.sdl_display.store(nullptr);
  x_display_ = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace platform::display
