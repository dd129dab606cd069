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

// Lock discipline: g_handMutex guards the hand-over below (a leaf: nothing is called while
// it is held). The console's thread hands a command over and waits on g_handDone; the run
// step of whichever instance runs next takes it, runs it outside this lock (under its own
// instance lock) and reports the result.
std::mutex g_handMutex;
std::condition_variable g_handDone;
std::string g_command;
std::string g_param;
bool g_pending = false;
unsigned long g_handed = 0;  // number of the command handed over last
unsigned long g_done = 0;    // number of the command finished last
int g_result = 0;
bool g_closing = false;

// The local console's key: a line feed follows every carriage return.
int g_pendingKey = 0xFF;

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
  std::unique_lock<std::mutex> lock(g_handMutex);
  if (g_closing) return 0;
  g_command.assign(command, strnlen(command, kMaxCommand));
  g_param.assign(param, strnlen(param, kMaxParam));
  g_pending = true;
  const unsigned long mine = ++g_handed;
  const bool finished = g_handDone.wait_for(lock, std::chrono::milliseconds(kHandOverWaitMs),
                                            [&] { return g_done == mine || g_closing; });
  if (finished && g_done == mine) return g_result;
  if (g_closing) return 0;
  if (g_pending) {
    // Nobody took it: no instance is being run. It is withdrawn, so that no later run
    // step runs a command the console no longer waits for.
    g_pending = false;
    lock.unlock();
    nprintf("no instance running.\r\n");
    return 0;
  }
  return 1;  // a run step has it and is still running it
}

}  // namespace

void doCommand(Instance* in) {
  std::string command, param;
  unsigned long number;
  {
    std::lock_guard<std::mutex> lock(g_handMutex);
    if (!g_pending) return;
    g_pending = false;
    command.swap(g_command);
    param.swap(g_param);
    number = g_handed;
  }
  const int result = runCommand(in, command.c_str(), param.c_str());
  {
    std::lock_guard<std::mutex> lock(g_handMutex);
    g_result = result;
    g_done = number;
  }
  g_handDone.notify_all();
}

bool commandWaiting() {
  std::lock_guard<std::mutex> lock(g_handMutex);
  return g_pending;
}

bool open() {
  {
    std::lock_guard<std::mutex> lock(g_handMutex);
    g_closing = false;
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
  {
    std::lock_guard<std::mutex> lock(g_handMutex);
    g_closing = true;
    g_pending = false;
  }
  g_handDone.notify_all();
  YSTLog_Close();
  logchn::LogChn_Close();
  YSTLog_SetPassword(nullptr);
}

}  // namespace zrp::console

using namespace zrp::console;

extern "C" {

int ZRP_OnLogGetChar(void) {
  if (g_pendingKey != 0xFF) {
    const int c = g_pendingKey;
    g_pendingKey = 0xFF;
    return c;
  }
  // Keys are read only from a terminal; a program whose input is a file or a pipe keeps it.
  if (!isatty(STDIN_FILENO)) return 0xFF;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  unsigned char c = 0;
  if (poll(&p, 1, 0) != 1 || read(STDIN_FILENO, &c, 1) != 1) return 0xFF;
  if (c == '\n') {
    g_pendingKey = '\n';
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
