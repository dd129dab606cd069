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

#include "testsupport/wbt_tool.h"
#include "wbt/wbt.h"

namespace {

struct Options {
  std::string host = "127.0.0.1", token, chdata, proxy, proxy_addr, proxy_user, annexb, records, send;
  int port = 0, proxy_port = 0, max_ms = 60000;
};

bool parse(int argc, char** argv, Options& o) {
  using namespace testsupport;
  return parse_tool_args(argc, argv,
                         {{"--host", text_arg(o.host)},
                          {"--port", number_arg(o.port)},
                          {"--token", text_arg(o.token)},
                          {"--chdata", text_arg(o.chdata)},
                          {"--proxy", text_arg(o.proxy)},
                          {"--proxy-addr", text_arg(o.proxy_addr)},
                          {"--proxy-port", number_arg(o.proxy_port)},
                          {"--proxy-user", text_arg(o.proxy_user)},
                          {"--annexb", text_arg(o.annexb)},
                          {"--records", text_arg(o.records)},
                          {"--send", text_arg(o.send)},
                          {"--max-ms", number_arg(o.max_ms)}}) &&
         o.port > 0 && !o.token.empty();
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
    r = testsupport::send_records(h, o.send, until, frames, 500);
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
      testsupport::write_picture(annexb, type, buf.data(), len);
    }
  }
  std::printf("RESULT %d %d\n", r, frames);
  if (h) WBT_Close(h);
  WBT_CleanUp();
  return r == 0 || r == 3 ? 0 : 1;
}
