// A UDP or callback channel client for tests driven from scripts. Opens one channel per
// --token (udp: through the shared socket; device: straight to a device) or a callback
// channel whose six functions forward to a TCP channel on a stream socket inherited as
// --fd; then receives until end of stream, writing video pictures as an Annex-B stream and
// every frame as a record, or sends the frames of a records file and an end of stream.
//
// wbt_udp_tool --kind udp|device|raw [--host 127.0.0.1] [--port N] [--token T ...] [--fd N]
//     [--chdata XML] [--annexb FILE] [--records FILE] [--send FILE] [--max-ms 60000]
//     [--idle-ms 0]
// Records written: u32 LE length, frame type byte, u16 LE frame number, frame (one file
// per channel: FILE, FILE.1, FILE.2 ...). Records read by --send: u32 LE length, frame
// type byte, frame. Prints "RESULT <channel> <code> <frames>" per channel, and for raw
// "CALLS close=<n>".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/wbt_tool.h"
#include "wbt/wbt.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string kind, host = "127.0.0.1", chdata, annexb, records, send;
  std::vector<std::string> tokens;
  int port = 0, fd = -1, max_ms = 60000, idle_ms = 0;
};

bool parse(int argc, char** argv, Options& o) {
  using namespace testsupport;
  if (!parse_tool_args(argc, argv,
                       {{"--kind", text_arg(o.kind)},
                        {"--host", text_arg(o.host)},
                        {"--port", number_arg(o.port)},
                        {"--token", [&o](const std::string& v) { o.tokens.push_back(v); }},
                        {"--fd", number_arg(o.fd)},
                        {"--chdata", text_arg(o.chdata)},
                        {"--annexb", text_arg(o.annexb)},
                        {"--records", text_arg(o.records)},
                        {"--send", text_arg(o.send)},
                        {"--max-ms", number_arg(o.max_ms)},
                        {"--idle-ms", number_arg(o.idle_ms)}}))
    return false;
  if (o.kind == "raw") return o.fd >= 0;
  return (o.kind == "udp" || o.kind == "device") && o.port > 0 && !o.tokens.empty();
}

// The callback channel's functions: each forwards to the TCP channel in `inner`.
struct Raw {
  hWBT inner = nullptr;
  int closes = 0;
};
void raw_close(void* u) {
  auto* r = static_cast<Raw*>(u);
  ++r->closes;
  WBT_Close(r->inner);
}
int raw_status(void* u) { return WBT_GetConnectStatus(static_cast<Raw*>(u)->inner); }
int raw_run(void* u) { return WBT_Run(static_cast<Raw*>(u)->inner); }
int raw_recv(void* u, void* buf, int* len, int* type, int* key, uint16_t* no) {
  return WBT_RecvFrame(static_cast<Raw*>(u)->inner, buf, len, type, key, no);
}
int raw_send(void* u, const void* frame, int len, int type, uint16_t no) {
  return WBT_SendFrame(static_cast<Raw*>(u)->inner, frame, len, type, no);
}
int raw_empty(void* u) { return WBT_SendEmptyPacket(static_cast<Raw*>(u)->inner); }

void put_le(std::ofstream& f, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>(v >> (8 * i)));
}

struct Channel {
  hWBT h = nullptr;
  int result = 1;
  int frames = 0;
  bool done = false;
  std::ofstream records;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: see the head of wbt_udp_tool.cpp\n");
    return 2;
  }
  if (WBT_StartUp() != 0) return 2;
  const auto until = Clock::now() + std::chrono::milliseconds(o.max_ms);
  const char* chdata = o.chdata.empty() ? nullptr : o.chdata.c_str();
  std::vector<Channel> chans(o.kind == "raw" ? 1 : o.tokens.size());
  Raw raw;
  if (o.kind == "raw") {
    raw.inner = WBT_CreateWithoutChat(o.fd, "raw");
    chans[0].h = WBT_CreateByRTRaw(&raw, raw_close, raw_status, raw_run, raw_recv, raw_send, raw_empty);
    chans[0].result = chans[0].h ? 0 : -1;
  } else {
    // Every channel is made first, then all wait together (they share the one socket).
    for (std::size_t i = 0; i < chans.size(); ++i) {
      const auto create = o.kind == "udp" ? WBT_CreateByUDP : WBT_CreateByUDP2Device;
      chans[i].result =
          create(o.host.c_str(), static_cast<uint16_t>(o.port), o.tokens[i].c_str(), nullptr, chdata, &chans[i].h);
    }
    for (bool waiting = true; waiting;) {
      waiting = false;
      for (Channel& c : chans) {
        if (c.result != 0 || !c.h) continue;
        const int s = WBT_GetConnectStatus(c.h);
        if (s == 1) waiting = true;
        if (s < 0) c.result = s;
      }
      if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (!o.send.empty()) {
    for (Channel& c : chans)
      if (c.result == 0) c.result = testsupport::send_records(c.h, o.send, until, c.frames, 200);
  } else {
    std::ofstream annexb;
    if (!o.annexb.empty()) annexb.open(o.annexb, std::ios::binary);
    for (std::size_t i = 0; i < chans.size(); ++i)
      if (!o.records.empty()) chans[i].records.open(o.records + (i ? "." + std::to_string(i) : ""), std::ios::binary);
    std::vector<std::uint8_t> buf(8 << 20);
    auto last_frame = Clock::now();
    for (bool busy = true; busy && Clock::now() < until;) {
      busy = false;
      bool idle = true;
      for (Channel& c : chans) {
        if (c.result != 0 || c.done) continue;
        busy = true;
        int len = static_cast<int>(buf.size()), type = 0, key = 0;
        uint16_t no = 0;
        const int r = WBT_RecvFrame(c.h, buf.data(), &len, &type, &key, &no);
        if (r == 1) continue;
        if (r != 0) {
          c.result = r;
          continue;
        }
        idle = false;
        last_frame = Clock::now();
        ++c.frames;
        if (c.records.is_open()) {
          put_le(c.records, static_cast<std::uint32_t>(len) + 3, 4);
          c.records.put(static_cast<char>(type));
          put_le(c.records, no, 2);
          c.records.write(reinterpret_cast<const char*>(buf.data()), len);
          c.records.flush();
        }
        if (&c == &chans[0]) testsupport::write_picture(annexb, type, buf.data(), len);
      }
      if (o.idle_ms > 0 && Clock::now() - last_frame > std::chrono::milliseconds(o.idle_ms)) break;
      if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int failed = 0;
  for (std::size_t i = 0; i < chans.size(); ++i) {
    std::printf("RESULT %zu %d %d\n", i, chans[i].result, chans[i].frames);
    if (chans[i].h) WBT_Close(chans[i].h);
    failed |= chans[i].result != 0 && chans[i].result != 3;
  }
  if (o.kind == "raw") std::printf("CALLS close=%d\n", raw.closes);
  WBT_CleanUp();
  return failed ? 1 : 0;
}
