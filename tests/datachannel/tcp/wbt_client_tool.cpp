// A data channel client for tests driven from scripts: opens a channel (directly or
// through a proxy), then either receives until end of stream, writing the video pictures
// as an Annex-B stream and every frame as a record, or sends the frames of a records file
// followed by an end of stream.
//
// wbt_client_tool --port N --token T [--host 127.0.0.1] [--chdata XML]
//     [--proxy TYPE --proxy-addr A --proxy-port P [--proxy-user U]]   (password: WBT_PROXY_PASSWORD)
//     [--annexb FILE] [--records FILE] [--send FILE] [--max-ms 60000]
// Records: u32 little-endian length, frame type byte, frame. Prints "RESULT <code> <frames>".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/records.h"
#include "wbt/wbt.h"

namespace {

constexpr std::size_t kVideoHead = 40;

struct Options {
  std::string host = "127.0.0.1", token, chdata, proxy, proxy_addr, proxy_user, annexb, records, send;
  int port = 0, proxy_port = 0, max_ms = 60000;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--host")
      o.host = v;
    else if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--token")
      o.token = v;
    else if (k == "--chdata")
      o.chdata = v;
    else if (k == "--proxy")
      o.proxy = v;
    else if (k == "--proxy-addr")
      o.proxy_addr = v;
    else if (k == "--proxy-port")
      o.proxy_port = std::atoi(v.c_str());
    else if (k == "--proxy-user")
      o.proxy_user = v;
    else if (k == "--annexb")
      o.annexb = v;
    else if (k == "--records")
      o.records = v;
    else if (k == "--send")
      o.send = v;
    else if (k == "--max-ms")
      o.max_ms = std::atoi(v.c_str());
    else
      return false;
  }
  return o.port > 0 && !o.token.empty();
}

void put_record(std::ofstream& f, int type, const std::uint8_t* data, int len) {
  const std::uint32_t n = static_cast<std::uint32_t>(len) + 1;
  const unsigned char le[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  f.write(reinterpret_cast<const char*>(le), 4);
  f.put(static_cast<char>(type));
  f.write(reinterpret_cast<const char*>(data), len);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: see the head of wbt_client_tool.cpp\n");
    return 2;
  }
  if (WBT_StartUp() != 0) return 2;
  hWBT h = nullptr;
  const char* chdata = o.chdata.empty() ? nullptr : o.chdata.c_str();
  int r;
  if (o.proxy.empty()) {
    r = WBT_CreateBlock(o.host.c_str(), static_cast<uint16_t>(o.port), o.token.c_str(), nullptr, chdata, nullptr, &h);
  } else {
    const char* pw = std::getenv("WBT_PROXY_PASSWORD");
    r = WBT_CreateByProxyBlock(o.host.c_str(), static_cast<uint16_t>(o.port), o.token.c_str(), nullptr, chdata, nullptr,
                               o.proxy.c_str(), o.proxy_addr.c_str(), static_cast<uint16_t>(o.proxy_port),
                               o.proxy_user.c_str(), pw ? pw : "", &h);
  }
  int frames = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.max_ms);
  if (r == 0 && !o.send.empty()) {
    for (const auto& [type, frame] : testsupport::read_typed_records(o.send)) {
      do {
        r = WBT_SendFrame(h, frame.data(), static_cast<int>(frame.size()), type, static_cast<uint16_t>(frames));
        if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } while (r == 1 && std::chrono::steady_clock::now() < until);
      if (r != 0) break;
      ++frames;
    }
    if (r == 0) r = WBT_SendEmptyPacket(h);
    // Until the end of stream is out: the relay closes or the time is up.
    for (int i = 0; r == 0 && i < 500; ++i) {
      r = WBT_Run(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else if (r == 0) {
    std::ofstream annexb, records;
    if (!o.annexb.empty()) annexb.open(o.annexb, std::ios::binary);
    if (!o.records.empty()) records.open(o.records, std::ios::binary);
    std::vector<std::uint8_t> buf(4 << 20);
    for (;;) {
      int len = static_cast<int>(buf.size()), type = 0, key = 0;
      uint16_t no = 0;
      r = WBT_RecvFrame(h, buf.data(), &len, &type, &key, &no);
      if (r == 1) {
        if (std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (r != 0) break;
      ++frames;
      if (records.is_open()) put_record(records, type, buf.data(), len);
      if (annexb.is_open() && type == WBT_FRAME_VIDEO && len >= static_cast<int>(kVideoHead))
        annexb.write(reinterpret_cast<const char*>(buf.data() + kVideoHead), len - static_cast<int>(kVideoHead));
    }
  }
  std::printf("RESULT %d %d\n", r, frames);
  if (h) WBT_Close(h);
  WBT_CleanUp();
  return r == 0 || r == 3 ? 0 : 1;
}
