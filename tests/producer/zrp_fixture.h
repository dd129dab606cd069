// The simulated access server for the producer tests: a scenario written per test, its
// control port, its record file read back with rapidjson; and a producer made to register
// with it.
#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "peer_control.h"
#include "zrp/ZRP.h"

namespace zrptest {

using nktest::ChildProcess;
using nktest::PeerControl;

// The producer password both sides use in these tests (type 1).
inline const std::string kProducerPswHex = std::string(128, 'a');
inline const char* kDevicePassword = "devpw";

// A scenario with the test's passwords; `device` adds keys to the "device" section.
inline std::string scenario(const std::string& device = "", const std::string& top = "") {
  std::string d =
      R"("passwords": {"*": {"password": "devpw"}}, "producer_passwords": {"1": ")" + kProducerPswHex + R"("})";
  if (!device.empty()) d += ", " + device;
  std::string s = R"({"users": {"alice": {"password": "s3cret"}}, "device": {)" + d + "}";
  if (!top.empty()) s += ", " + top;
  return s + "}";
}

class Peer {
 public:
  ~Peer() {
    proc.stop();
    if (!dir.empty()) {
      std::remove((dir + "/rec.jsonl").c_str());
      std::remove((dir + "/sc.json").c_str());
      rmdir(dir.c_str());
    }
  }

  bool start(const std::string& scenarioJson) {
    char d[] = "/tmp/zrppeerXXXXXX";
    dir = mkdtemp(d);
    std::ofstream(dir + "/sc.json") << scenarioJson;
    std::vector<std::string> argv = {nktest::python(), nktest::source_dir() + "/tests/peers/access_server.py",
                                     "--port",         "0",
                                     "--record",       dir + "/rec.jsonl",
                                     "--control-port", "0",
                                     "--scenario",     dir + "/sc.json"};
    if (!proc.start(argv, {}, true)) return false;
    port = proc.readTagged("PORT");
    controlPort = proc.readTagged("CONTROL");
    return port > 0 && controlPort > 0;
  }

  // Every record line of that event, parsed.
  std::vector<rapidjson::Document> records(const std::string& event) const {
    std::vector<rapidjson::Document> out;
    std::ifstream in(dir + "/rec.jsonl");
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (!d.HasParseError() && d.IsObject() && d.HasMember("event") && event == d["event"].GetString())
        out.push_back(std::move(d));
    }
    return out;
  }

  std::string recordText() const {
    std::ifstream in(dir + "/rec.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits until `count` lines of the event are there (the default only guards a hang).
  bool waitRecords(const std::string& event, size_t count, int timeoutMs = 30000) const {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      if (records(event).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string control(const std::string& line) { return ctl.ask(controlPort, line); }

  ChildProcess proc;
  int port = -1;
  int controlPort = -1;
  PeerControl ctl;
  std::string dir;
};

struct Identity {
  std::string addr = "127.0.0.1";
  std::string puid = "PU-1";
  std::string devId = "ABCDEFGHIJKL";
  std::string model = "M-100";
  std::string password = kDevicePassword;
  int producerId = 1;
  int fix = 0;
  int keepAlive = -1;
};

// A producer instance, deleted with the object.
struct Producer {
  hZRP h = nullptr;
  ~Producer() { ZRP_Delete(h); }

  int create(int port, const Identity& id = {}) {
    unsigned char hash[16];
    unsigned char ppw[64];
    ZRP_Md5(hash, id.password.c_str());
    ZRP_InitProducerPsw(id.producerId, ppw);
    int r = ZRP_Create2(id.addr.c_str(), static_cast<unsigned short>(port), id.puid.c_str(), hash, id.producerId, ppw,
                        id.devId.c_str(), id.model.c_str(), "v1.0", "HT", "v2.0", id.fix, id.keepAlive, &h);
    if (r == 0) {
      ZRP_AddRes(h, "ST", "Station", "", 1);
      ZRP_AddRes(h, "IV", "Camera1", "", 1);
      ZRP_AddRes(h, "IA", "AudioIn1", "", 1);
      ZRP_AddRes(h, "OA", "AudioOut", "", 1);
    }
    return r;
  }

  // Runs until the step gives something other than 1 (or the time is up: 1).
  int runWhileOne(int timeoutMs = 15000) {
    for (int waited = 0; waited < timeoutMs; waited += 2) {
      const int r = ZRP_Run(h);
      if (r != 1) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
  }

  // Runs for a while, stopping at the first failure.
  int runFor(int ms) {
    int r = 0;
    for (int waited = 0; waited < ms && r >= 0; waited += 2) {
      r = ZRP_Run(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return r;
  }

  // A control line whose answer needs the device to run (ASK): the device runs meanwhile.
  std::string controlWhileRunning(Peer& peer, const std::string& line) {
    std::atomic<bool> done{false};
    std::string reply;
    std::thread t([&] {
      reply = peer.control(line);
      done = true;
    });
    while (!done) {
      ZRP_Run(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
    return reply;
  }

  // Polls until f gives something other than 1.
  int pollWhileOne(const std::function<int()>& f, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 2) {
      const int r = f();
      if (r != 1) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
  }
};

// Sets the producer password of type 1 for the process, as the settings would.
struct ProducerPasswordEnv {
  ProducerPasswordEnv() { setenv("ZRP_PRODUCER_PASSWORD_1", kProducerPswHex.c_str(), 1); }
  ~ProducerPasswordEnv() { unsetenv("ZRP_PRODUCER_PASSWORD_1"); }
};

}  // namespace zrptest
