#include "svc_shell.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "notify.h"
#include "vylog/vylog.h"

constinit VY_Svc_Shell::StopSignals VY_Svc_Shell::s_signals;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(200);

void on_stop_signal(int) { VY_Svc_Shell::request_quit(); }

}  // namespace

void VY_Svc_Shell::arm_stop_signals() {
  s_signals.quit.store(false);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A stop sent before the handlers existed waits, blocked, in a mask the guard inherited:
  // it arrives now, at the handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  s_signals.armed.store(true);
}

void VY_Svc_Shell::parseArgs(int argc, char** argv) {
  argc_ = 0;
  argv_.fill(nullptr);
  console_ = false;
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    if (argv[i] == nullptr) continue;
    if (i < kMaxArgs) argv_[static_cast<std::size_t>(i)] = argv[i];
    if (std::strcmp(argv[i], "-d") == 0) console_ = true;
  }
  argc_ = argc < kMaxArgs ? argc : kMaxArgs;
}

int VY_Svc_Shell::run(VY_Svc* svc, int argc, char** argv) {
  if (svc == nullptr) return -1;
  // main arms the handlers as its first act, so that a stop asked during start-up is kept;
  // a host run without main arms them here.
  if (!s_signals.armed.load()) arm_stop_signals();
  parseArgs(argc, argv);
  // Taken out of the environment in both modes: the watched programs do not belong to the
  // guard's unit and must not report to it.
  const std::string notify = guard::take_notify_socket();

  const int started = svc->start(argc_, argv_.data());
  if (started != 0) {
    VYLOG_ERROR(vylog_logger(), "VY_Svc_Shell::run start failed: %d", started);
    return console_ ? -1 : 0;
  }
  if (!console_) guard::notify_systemd(notify, "READY=1");

  while (!s_signals.quit.load()) std::this_thread::sleep_for(kPoll);

  if (!console_) guard::notify_systemd(notify, "STOPPING=1");
  svc->stop();
  return 0;
}
