// Library start-up and clean-up, MD5 of a password and the producer passwords.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "console/console.h"
#include "crypto/MyMD5.h"
#include "instance.h"
#include "lifetime/start_count.h"
#include "settings.h"
#include "wbt/wbt.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace {

// The library's process-wide state; never destroyed (a program may end without
// ZRP_Cleanup while its threads still run). warnedMutex guards warned and is a leaf.
struct Library {
  lifetime::StartCount count;
  std::mutex warnedMutex;
  std::set<int> warned;  // producer types whose missing password was already reported
};

Library& library() {
  static Library* const lib = new Library;
  return *lib;
}

constexpr const char* kLevels[] = {"up_msg",        "up_recv",     "write_video",  "write_audio", "write_gps",
                                   "read_audio",    "down_msg",    "venc_brc",     "venc_adj",    "udpc_sendok",
                                   "udpc_sendfail", "udpc_recvok", "udpc_recvfail"};

bool has_password(int type) { return type == 1 || type == 5 || type == 6 || type == 7 || type == 9; }

}  // namespace

extern "C" {

// The producer carries its own copies of the utilities and the data channel: only its
// first start-up starts them, and its last clean-up stops them.
int ZRP_Startup(void) {
  const auto ok = [] { xprintf("ZRP_Startup ok: %s.\r\n", zrp::kVersion); };
  return library().count.start(
      [&ok] {
        if (YST_Startup() != 0) {
          xprintf("ZRP_Startup YST_Startup failed.\r\n");
          return -7;
        }
        // The log console on TCP port 2496 with the producer's commands, once per process.
        if (!zrp::console::open()) xprintf("ZRP_Startup YSTLog_Open failed.\r\n");
        if (WBT_StartUp() != 0) {
          xprintf("ZRP_Startup WBT_StartUp failed.\r\n");
          zrp::console::close();
          YST_Cleanup();
          return -9;
        }
        for (const char* level : kLevels) YSTLog_RegisterCustomLevel(level, "");
        ok();
        return 0;
      },
      ok);
}

void ZRP_Cleanup(void) {
  library().count.stop([] {
    WBT_CleanUp();
    zrp::console::close();
    YST_Cleanup();
  });
}

unsigned char* ZRP_Md5(unsigned char out[16], const char* text) {
  if (!out) return nullptr;
  MyMD5_CTX md5;
  MyMD5_Init(&md5);
  if (text) MyMD5_Update(&md5, text, std::strlen(text));
  MyMD5_Final(&md5, out);
  return out;
}

int ZRP_InitProducerPsw(int type, unsigned char out[64]) {
  if (!out) return type;
  std::memset(out, 0, 64);
  if (!has_password(type)) return type;
  if (zrp::settings::producerPassword(type, zrp::settings::defaultPath(), out)) return type;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.warnedMutex);
  if (lib.warned.insert(type).second) {
    // Also on the process console: the log stays local until a console reads it.
    xprintf(
        "ZRP_InitProducerPsw no producer_password.%d in ZRP.conf or ZRP_PRODUCER_PASSWORD_%d: 64 zero bytes "
        "used.\r\n",
        type, type);
    std::fprintf(stderr, "ZRP: no producer_password.%d in ZRP.conf or ZRP_PRODUCER_PASSWORD_%d: 64 zero bytes used\n",
                 type, type);
  }
  return type;
}

}  // extern "C"
