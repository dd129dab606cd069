// Runs a script against one libBelmar.so instance and prints each call's result, for the
// Python checks of recording and snapshots. The instance plays by the frames' timestamps
// (play mode 0); pumps refused with 1 are tried again.
//   belmar_pump SCRIPT
// Script: records of [u32 LE length][tag][body]:
//   V, A, C  a video, audio or talk audio frame        (prints nothing, or "V rc" on error)
//   R        u32 split ms, path: Belmar_StartRecord     ("R rc")
//   E        Belmar_CloseRecord
//   L        u32 index, PUID NUL, type NUL: Belmar_SetLfiFileInfo
//   S        path: Belmar_Snapshot                       ("S rc")
//   D        path: the next RGB picture of the callback goes into this file
//   Q        waits until every pumped video frame has been played and its picture delivered
//   W        u32 ms: sleeps
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "belmar/belmar.h"
#include "records.h"

namespace {

struct Dump {
  std::mutex lock;   // guards both fields; the callback runs on the library's worker
  std::string path;  // armed while not empty
  std::size_t pictures = 0;
  std::condition_variable delivered;

  static void callback(void* user, int width, int height, const unsigned char* data, int length, int type) {
    auto* self = static_cast<Dump*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    ++self->pictures;
    self->delivered.notify_all();
    if (self->path.empty() || type != BELMAR_VIDEO_RGB24) return;
    std::ofstream out(self->path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), length);
    std::printf("D %dx%d\n", width, height);
    std::fflush(stdout);
    self->path.clear();
  }
};

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: belmar_pump SCRIPT\n");
    return 2;
  }
  if (Belmar_Startup(nullptr) != 0) return 3;
  hBelmar h = nullptr;
  if (Belmar_Open(&h) != 0) return 4;
  Dump dump;
  Belmar_SetPlayMode(h, 0);
  Belmar_SetVideoCallBack(h, &Dump::callback, &dump, BELMAR_VIDEO_RGB24);
  std::uint32_t last_ts = 0;
  std::size_t pumped = 0;
  for (const auto& r : testrecords::read(argv[1])) {
    if (r.empty()) continue;
    const std::uint8_t* body = r.data() + 1;
    const int n = static_cast<int>(r.size() - 1);
    const std::string text(reinterpret_cast<const char*>(body), static_cast<std::size_t>(n));
    switch (r[0]) {
      case 'V': {
        int rc;
        while ((rc = Belmar_PumpVideoFrame(h, body, n)) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (rc != 0) std::printf("V %d\n", rc);
        last_ts = le32(body + 4);
        ++pumped;
        break;
      }
      case 'A': {
        int rc;
        while ((rc = Belmar_PumpAudioFrame(h, body, n)) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (rc != 0) std::printf("A %d\n", rc);
        break;
      }
      case 'C':
        Belmar_PumpCallAudioFrame(h, body, n);
        break;
      case 'R':
        std::printf("R %d\n", Belmar_StartRecord(h, text.c_str() + 4, static_cast<int>(le32(body))));
        break;
      case 'E':
        Belmar_CloseRecord(h);
        break;
      case 'L': {
        const char* puid = text.c_str() + 4;
        Belmar_SetLfiFileInfo(h, puid, static_cast<int>(le32(body)), puid + std::strlen(puid) + 1);
        break;
      }
      case 'S':
        std::printf("S %d\n", Belmar_Snapshot(h, text.c_str()));
        break;
      case 'D': {
        std::lock_guard<std::mutex> hold(dump.lock);
        dump.path = text;
        break;
      }
      case 'Q': {
        std::uint32_t ts = 0;
        for (int i = 0; i < 20000 && pumped; ++i) {
          if (Belmar_GetVideoListLen(h) == 0 && Belmar_GetLatestPlayVideoTimeStamp(h, &ts) == 0 && ts == last_ts) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The last step may still be delivering its picture (every scripted frame decodes to
        // one); a loaded machine can take long over it, so wait for the picture itself.
        std::unique_lock<std::mutex> hold(dump.lock);
        dump.delivered.wait_for(hold, std::chrono::seconds(20), [&] { return dump.pictures >= pumped; });
        break;
      }
      case 'W':
        std::this_thread::sleep_for(std::chrono::milliseconds(le32(body)));
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
  Belmar_Close(h);
  Belmar_Cleanup();
  std::printf("done\n");
  return 0;
}
