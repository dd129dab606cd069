// The producer's console hooks, its version lines and the hand-over of commands to a run
// step.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "console.h"
#include "core/settings.h"
#include "logchn/logchn.h"
#include "ms/ms.h"
#include "utilities/utilities.h"
#include "wbt/wbt.h"
#include "yst/yst.h"

namespace zrp::console {
namespace {

constexpr size_t kMaxCommand = 63;
constexpr size_t kMaxParam = 1023;
constexpr const char* kKRUCVersion = "v2.2017.12.18";

// The console's process-wide state. Lock discipline: handMutex guards the hand-over (a
// leaf: nothing is called while it is held). The console's thread hands a command over and
// waits on handDone; the run step of whichever instance runs next takes it, runs it outside
// this lock (under its own instance lock) and reports the result. pendingKey is the console
// thread's own.
struct State {
  std::mutex handMutex;
  std::condition_variable handDone;
  std::string command;
  std::string param;
  bool pending = false;
  unsigned long handed = 0;  // number of the command handed over last
  unsigned long done = 0;    // number of the command finished last
  int result = 0;
  bool closing = false;
  // The local console's key: a line feed follows every carriage return.
  int pendingKey = 0xFF;
};

State& state() {
  static State s;
  return s;
}

void print_version(void*, const char* name, const char* version) { nprintf("\t\t%s\t%s\r\n", name, version); }
int print_wbt_version(void*, const char* name, const char* version) {
  print_version(nullptr, name, version);
  return 0;
}

void print_versions() {
  nprintf("\tVersion=%s.\r\n", kVersion);
  nprintf("\tBuild=%s %s.\r\n", __DATE__, __TIME__);
  nprintf("\tLib Version:\r\n");
  YST_ReportVersion(nullptr, print_version);  // the OS abstraction, then the utilities
  Utilities_ReportVersion(nullptr, print_version);
  ms::MS_ReportVersion(nullptr, print_version);
  WBT_ReportVersion(nullptr, print_wbt_version);
  nprintf("\t\t%s\t%s\r\n", "KRUC", kKRUCVersion);
}

int hand_over(const char* command, const char* param) {
  State& st = state();
  std::unique_lock<std::mutex> lock(st.handMutex);
  if (st.closing) return 0;
  st.command.assign(command, strnlen(command, kMaxCommand));
  st.param.assign(param, strnlen(param, kMaxParam));
  st.pending = true;
  const unsigned long mine = ++st.handed;
  const bool finished = st.handDone.wait_for(lock, std::chrono::milliseconds(kHandOverWaitMs),
                                             [&] { return st.done == mine || st.closing; });
  if (finished && st.done == mine) return st.result;
  if (st.closing) return 0;
  if (st.pending) {
    // Nobody took it: no instance is being run. It is withdrawn, so that no later run
    // step runs a command the console no longer waits for.
    st.pending = false;
    lock.unlock();
    nprintf("no instance running.\r\n");
    return 0;
  }
  return 1;  // a run step has it and is still running it
}

}  // namespace

void doCommand(Instance* in) {
  State& st = state();
  std::string command, param;
  unsigned long number;
  {
    std::lock_guard<std::mutex> lock(st.handMutex);
    if (!st.pending) return;
    st.pending = false;
    command.swap(st.command);
    param.swap(st.param);
    number = st.handed;
  }
  const int result = runCommand(in, command.c_str(), param.c_str());
  {
    std::lock_guard<std::mutex> lock(st.handMutex);
    st.result = result;
    st.done = number;
  }
  st.handDone.notify_all();
}

bool commandWaiting() {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.handMutex);
  return st.pending;
}

bool open() {
  State& st = state();
  {
    std::lock_guard<std::mutex> lock(st.handMutex);
    st.closing = false;
  }
  const std::string path = settings::defaultPath();
  std::string password = settings::textSetting("console_password", "ZRP_CONSOLE_PASSWORD", path);
  if (!YSTLog_SetPassword(password.c_str()) && !password.empty())
    xprintf("ZRP_Startup console_password is not 8 characters: no console listener.\r\n");
  std::fill(password.begin(), password.end(), '\0');
  const std::string listen = settings::textSetting("console_listen_address", "ZRP_CONSOLE_LISTEN_ADDRESS", path);
  if (!YSTLog_SetListenAddr(listen.c_str())) {
    xprintf("ZRP_Startup console_listen_address is no IPv4 address: %s; every interface is used.\r\n", listen.c_str());
    YSTLog_SetListenAddr(nullptr);
  }
  return YSTLog_Open(kConsolePort, ZRP_OnLogGetChar, ZRP_OnLogPutChar, ZRP_OnLogCommand, ZRP_OnLogHelp) == 1;
}

void close() {
  State& st = state();
  {
    std::lock_guard<std::mutex> lock(st.handMutex);
    st.closing = true;
    st.pending = false;
  }
  st.handDone.notify_all();
  YSTLog_Close();
  logchn::LogChn_Close();
  YSTLog_SetPassword(nullptr);
}

}  // namespace zrp::console

using namespace zrp::console;

extern "C" {

int ZRP_OnLogGetChar(void) {
  State& st = state();
  if (st.pendingKey != 0xFF) {
    const int c = st.pendingKey;
    st.pendingKey = 0xFF;
    return c;
  }
  // Keys are read only from a terminal; a program whose input is a file or a pipe keeps it.
  if (!isatty(STDIN_FILENO)) return 0xFF;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  unsigned char c = 0;
  if (poll(&p, 1, 0) != 1 || read(STDIN_FILENO, &c, 1) != 1) return 0xFF;
  if (c == '\n') {
    st.pendingKey = '\n';
    return '\r';
  }
  return c;
}

void ZRP_OnLogPutChar(char c) { std::putchar(static_cast<unsigned char>(c)); }

int ZRP_OnLogCommand(const char* command, const char* param) {
  if (!command) return 0;
  if (!param) param = "";
  nprintf("YSTLog on command in: cmd=%s param=%s.\r\n", command, param);
  if (std::strcmp(command, "ver") == 0 || std::strcmp(command, "v") == 0) {
    print_versions();
    return 1;
  }
  return hand_over(command, param);
}

int ZRP_OnLogHelp(const char* command) {
  if (!command) {
    nprintf("    report(r):                report module status.\r\n");
    nprintf("    sfm:             set flowctrl mode.\r\n");
    nprintf("    std:             set target delay.\r\n");
    nprintf("    smd:             set min delay.\r\n");
    nprintf("    sdr:             set drop rate.\r\n");
    nprintf("    smsb:            set max send bitrate.\r\n");
    nprintf("    spl:             set packet len.\r\n");
    nprintf("    scbr:            set cb rate.\r\n");
    nprintf("    stm:             set trans mode.\r\n");
    return 1;
  }
  if (std::strcmp(command, "stm") != 0) return 0;
  printStmHelp();
  return 1;
}

}  // extern "C"
