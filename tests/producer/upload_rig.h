// What the upload tests share: the simulated upload receiver (tests/peers/upload_receiver.py)
// with its control port and record, frames with their media frame head, a producer's
// uploader with recorded encoder callbacks, and a clock that tests can move forward.
#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "peer_control.h"
#include "crypto/MyMD5.h"
#include "media/bytes.h"
#include "obl/obl.h"
#include "upload/settings.h"
#include "upload/uploader.h"
#include "yst/yst.h"

namespace uploadtest {

using nktest::ChildProcess;
using nktest::PeerControl;
using namespace zrp::upload;

// The real tick plus an offset a test moves forward.
inline std::atomic<uint32_t> g_offset{0};
inline uint32_t shifted_tick() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count()) + g_offset.load();
}

inline std::string md5hex(const uint8_t* d, size_t n) {
  MyMD5_CTX c;
  unsigned char out[16];
  MyMD5_Init(&c);
  MyMD5_Update(&c, d, n);
  MyMD5_Final(&c, out);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : out) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

// A frame as the producer's writers hand it over: the 12-byte media frame head (seconds,
// timestamp in ms, key flag, 3 zero bytes, little-endian) and `payload` bytes that depend
// on `seed` only.
inline std::vector<uint8_t> makeFrame(uint32_t timestampMs, bool key, size_t payload, uint32_t seed) {
  std::vector<uint8_t> f(12 + payload);
  media::bytes::put_le32(f.data(), 1700000000u + timestampMs / 1000);
  media::bytes::put_le32(f.data() + 4, timestampMs);
  f[8] = key ? 1 : 0;
  std::mt19937 gen(seed);
  for (size_t i = 12; i < f.size(); ++i) f[i] = static_cast<uint8_t>(gen());
  return f;
}

class Receiver {
 public:
  ~Receiver() {
    proc.stop();
    if (!dir.empty()) {
      std::remove((dir + "/rec.jsonl").c_str());
      std::remove((dir + "/sc.json").c_str());
      rmdir(dir.c_str());
    }
  }

  bool start(const std::string& scenarioJson = "{}") {
    char d[] = "/tmp/uploadrxXXXXXX";
    dir = mkdtemp(d);
    std::ofstream(dir + "/sc.json") << scenarioJson;
    std::vector<std::string> argv = {nktest::python(), nktest::source_dir() + "/tests/peers/upload_receiver.py",
                                     "--port",         "0",
                                     "--record",       dir + "/rec.jsonl",
                                     "--control-port", "0",
                                     "--scenario",     dir + "/sc.json"};
    if (!proc.start(argv, {}, false)) return false;
    port = proc.readTagged("PORT");
    controlPort = proc.readTagged("CONTROL");
    return port > 0 && controlPort > 0;
  }

  std::string portText() const { return std::to_string(port); }

  std::string control(const std::string& line) { return ctl.ask(controlPort, line); }

  // The STATS summary, parsed.
  rapidjson::Document stats() {
    rapidjson::Document d;
    const std::string r = control("STATS");
    d.Parse(r.size() > 3 ? r.c_str() + 3 : "{}");
    return d;
  }

  std::vector<rapidjson::Document> records(const std::string& ev) const {
    std::vector<rapidjson::Document> out;
    std::ifstream in(dir + "/rec.jsonl");
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (!d.HasParseError() && d.IsObject() && d.HasMember("ev") && ev == d["ev"].GetString())
        out.push_back(std::move(d));
    }
    return out;
  }

  std::string recordText() const {
    std::ifstream in(dir + "/rec.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ChildProcess proc;
  int port = -1;
  int controlPort = -1;
  PeerControl ctl;
  std::string dir;
};

// What the uploader asked of the producer's encoders.
struct Calls {
  std::vector<std::tuple<int, int, int>> startVideo;  // index, kbit/s, fps
  std::vector<std::tuple<int, int, int>> setRate;
  std::vector<int> startAudio;
};

// A producer's uploader on its own: the tests play the producer.
struct Producer {
  Calls calls;
  XRUTuning tuning;  // the producer's upload settings, set before init where a test needs to
  bool audioStarted[64] = {};
  std::unique_ptr<Uploader> u;

  bool init(int ivCount, int mode, const char* puid = "PU-TEST") {
    UploaderOwner o;
    o.ivCount = ivCount;
    o.iaCount = ivCount;
    o.uploadMode = mode;
    o.tuning = &tuning;
    o.startVideo = [this](int i, int b, int f) { calls.startVideo.emplace_back(i, b, f); };
    o.setBitrateFrameRate = [this](int i, int b, int f) { calls.setRate.emplace_back(i, b, f); };
    o.startAudioOnce = [this](int i) {
      if (!audioStarted[i]) calls.startAudio.push_back(i);
      audioStarted[i] = true;
    };
    u = Uploader_Init(std::move(o));
    if (!u) return false;
    return Uploader_SetPUID(u.get(), puid) == 0 && Uploader_SetUploadMode(u.get(), mode) == 0;
  }

  void step() { Uploader_Timer(u.get()); }

  // Runs the uploader's step every millisecond for ms of real time, or until done().
  bool pump(int ms, const std::function<bool()>& done = nullptr) {
    for (int waited = 0; waited < ms; ++waited) {
      step();
      if (done && done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done ? done() : true;
  }

  bool streaming(int idx = 0) const {
    return u->kruc && u->kruc->IsStreamExist(1, idx, 0) && u->iv[static_cast<size_t>(idx)].enable;
  }
};

// Starts the utilities (host-name cache) for a test and stops them after.
struct Utilities {
  Utilities() { YST_Startup(); }
  ~Utilities() { YST_Cleanup(); }
};

}  // namespace uploadtest
