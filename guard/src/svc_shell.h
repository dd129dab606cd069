// The host of the guard's service, in console mode ("-d") or service mode.
//
// Service mode is the same foreground program, run by systemd (guard/Wardel.service):
// it reports READY=1 and STOPPING=1 through NOTIFY_SOCKET when systemd gave one, and
// outside systemd it simply runs. In both modes SIGTERM and SIGINT ask it to stop: the
// handler only sets the quit flag, and the main loop, which polls it every 200 ms, alone
// calls the service's stop.
#pragma once

#include <array>
#include <atomic>

#include "svc.h"

class VY_Svc_Shell {
 public:
  static constexpr int kMaxArgs = 32;

  VY_Svc_Shell() = default;
  virtual ~VY_Svc_Shell() = default;
  VY_Svc_Shell(const VY_Svc_Shell&) = delete;
  VY_Svc_Shell& operator=(const VY_Svc_Shell&) = delete;

  // -1 without a service or when start fails in console mode; else 0 after the stop.
  int run(VY_Svc* svc, int argc, char** argv);
  // Keeps the count and up to 32 argument texts; console mode when any argument, the
  // program name included, is "-d".
  void parseArgs(int argc, char** argv);

  bool console_mode() const { return console_; }
  int arg_count() const { return argc_; }
  char* const* args() const { return argv_.data(); }

  // Clears the quit flag, installs the SIGINT and SIGTERM handlers and unblocks both.
  // main calls it before anything else: until then a stop signal would end the process
  // without the orderly stop.
  static void arm_stop_signals();
  // What SIGINT and SIGTERM do: set the quit flag (async-signal-safe).
  static void request_quit() { s_signals.quit.store(true); }
  static bool quit_requested() { return s_signals.quit.load(); }

 private:
  // The process's stop-signal state, in one object: one host per process, and a signal
  // handler can only reach static state.
  struct StopSignals {
    std::atomic<bool> quit{false};   // set by the handler
    std::atomic<bool> armed{false};  // the handlers are installed
  };
  static_assert(std::atomic<bool>::is_always_lock_free, "the quit flag is set from a signal handler");
  static StopSignals s_signals;

  bool console_ = false;
  int argc_ = 0;
  std::array<char*, kMaxArgs + 1> argv_{};
};
