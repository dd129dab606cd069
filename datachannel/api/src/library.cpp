#include "library.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <new>

#include "obl/obl.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace wbt::lib {
namespace {

constexpr int kSharedSocketBuffer = 1048576;

// Start-up and clean-up are called once at process start and end, not concurrently with
// anything else; the flag and the generation are read by every export on any thread.
int g_count = 0;
std::atomic<bool> g_started{false};
std::atomic<std::uint32_t> g_generation{1};
// Made on the heap and never destroyed at exit: a program that ends without WBT_CleanUp
// must not close the socket from a static destructor, after the log it reports to is gone.
std::shared_ptr<wbtudp::SharedSocket>& g_shared = *new std::shared_ptr<wbtudp::SharedSocket>();

void register_levels() {
  static bool done = false;
  if (done) return;
  done = true;
  YSTLog_RegisterCustomLevel("wbt_ka", "data channel keepalives");
  YSTLog_RegisterCustomLevel("wbt_send", "data channel frames sent");
  YSTLog_RegisterCustomLevel("wbt_recv", "data channel frames received");
  YSTLog_RegisterCustomLevel("wbt_udp", "data channel UDP datagrams");
  YSTLog_RegisterCustomLevel("wbt_sendudp", "data channel UDP datagrams sent");
}

}  // namespace

int startup() {
  if (g_count < 1 && !g_started) {
    if (YST_Startup() != 0) return -1;
    const int s = OBL_UDPBind(0, 0);
    if (s < 0) {
      YST_Cleanup();
      return -1;
    }
    OBL_SetNonBlock(s, 1);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kSharedSocketBuffer, sizeof kSharedSocketBuffer);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kSharedSocketBuffer, sizeof kSharedSocketBuffer);
    try {
      g_shared = std::make_shared<wbtudp::SharedSocket>(s);
    } catch (const std::bad_alloc&) {
      OBL_CloseSocket(s);
      YST_Cleanup();
      return -4;
    }
    register_levels();
    g_started = true;
    xprintf("WBT_StartUp OK. Version: %s.\r\n", kVersion);
  }
  ++g_count;
  return 0;
}

int cleanup() {
  if (g_count <= 0) return 0;
  if (--g_count == 0 && g_started) {
    // Channels still open become detached: they keep their own sockets until WBT_Close
    // but never touch the library's shared socket, whose number the kernel may reuse.
    g_generation.fetch_add(1);
    g_started = false;
    {
      // Channels still holding the socket find it shut and no longer touch it.
      std::lock_guard<std::mutex> hold(g_shared->lock());
      g_shared->shut();
    }
    g_shared.reset();
    xprintf("WBT_CleanUp OK.\r\n");
    YST_Cleanup();
  }
  return 0;
}

bool started() { return g_started; }
std::uint32_t generation() { return g_generation; }
std::shared_ptr<wbtudp::SharedSocket> shared_socket() { return g_shared; }

}  // namespace wbt::lib
