// The comparison of the download benchmark: a media channel to the relay whose frames are
// received and dropped, as fast as the relay sends them, until its end of stream.
//
// bench_wbt_drain ADDRESS PORT TOKEN  ->  "frames N bytes B seconds S" on standard output;
// exit status 0 after the end of stream, 1 on a failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "wbt/wbt.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT TOKEN\n", argv[0]);
    return 2;
  }
  WBT_StartUp();
  const auto begin = std::chrono::steady_clock::now();
  hWBT h = nullptr;
  if (WBT_Create(argv[1], static_cast<uint16_t>(std::atoi(argv[2])), argv[3], nullptr, nullptr, nullptr, &h) != 0) {
    std::fprintf(stderr, "WBT_Create failed\n");
    return 1;
  }
  int rc;
  while ((rc = WBT_GetConnectStatus(h)) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (rc != 0) {
    std::fprintf(stderr, "connect failed: %d\n", rc);
    return 1;
  }
  WBT_SetRecvBufferSize(h, 102400);  // as the gateway's channel sets it
  const int kBuffer = 0x400000;
  auto buffer = std::make_unique<unsigned char[]>(kBuffer);
  long long frames = 0, bytes = 0;
  for (;;) {
    rc = WBT_Run(h);
    if (rc != 0 && rc != 1) break;
    int length = kBuffer, type = 0, key = 0;
    uint16_t number = 0;
    rc = WBT_RecvFrame(h, buffer.get(), &length, &type, &key, &number);
    if (rc == 0) {
      ++frames;
      bytes += length;
      continue;
    }
    if (rc == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  WBT_Close(h);
  WBT_CleanUp();
  std::printf("frames %lld bytes %lld seconds %.4f\n", frames, bytes, seconds);
  return rc == 3 ? 0 : 1;
}
