// The process's SDL thread: SDL's video part started on it, every SDL call run on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct _XDisplay;

namespace platform::display {

class Service {
 public:
  // The running service, started now when none runs; null when SDL cannot start.
  static std::shared_ptr<Service> acquire();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the job on the SDL thread and waits for it.
  void run(const std::function<void()>& job);
  // SDL's X connection (set once started); SDL thread only.
  _XDisplay* x_display() const { return x_display_; }

 private:
  Service() = default;
  bool start();
  void loop();
  bool init_sdl();
  void quit_sdl();

  // Lock discipline: lock_ guards jobs_ and stop_; the jobs run without it.
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
  _XDisplay* x_display_ = nullptr;
};

}  // namespace platform::display
