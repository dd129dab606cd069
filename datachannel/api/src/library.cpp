#include "library.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <new>

#include "lifetime/start_count.h"
#include "obl/obl.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace wbt::lib {
namespace {

constexpr int kSharedSocketBuffer = 1048576;

// The library's process-wide state. Made on the heap and never destroyed at exit: a
// program that ends without WBT_CleanUp must not close the socket from a static
// destructor, after the log it reports to is gone. Start-up and clean-up come once at
// process start and end, not beside anything else; `started` and `generation` are read by
// every export on any thread.
struct Library {
  lifetime::StartCount count;
  std::atomic<bool> started{false};
  std::atomic<std::uint32_t> generation{1};
  std::shared_ptr<wbtudp::SharedSocket> shared;
};

Library& library() {
  static Library* const lib = new Library;
  return *lib;
}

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
  return library().count.start([] {
    Library& lib = library();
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
      lib.shared = std::make_shared<wbtudp::SharedSocket>(s);
    } catch (const std::bad_alloc&) {
      OBL_CloseSocket(s);
      YST_Cleanup();
      return -4;
    }
    register_levels();
    lib.started = true;
    xprintf("WBT_StartUp OK. Version: %s.\r\n", kVersion);
    return 0;
  });
}

int cleanup() {
  library().count.stop([] {
    Library& lib = library();
    // Channels still open become detached: they keep their own sockets until WBT_Close
    // but never touch the library's shared socket, whose number the kernel may reuse.
    lib.generation.fetch_add(1);
    lib.started = false;
    {
      // Channels still holding the socket find it shut and no longer touch it.
      std::lock_guard<std::mutex> hold(lib.shared->lock());
      lib.shared->shut();
    }
    lib.shared.reset();
    xprintf("WBT_CleanUp OK.\r\n");
    YST_Cleanup();
  });
  return 0;
}

bool started() { return library().started; }
std::uint32_t generation() { return library().generation; }
std::shared_ptr<wbtudp::SharedSocket> shared_socket() { return library().shared; }

}  // namespace wbt::lib
