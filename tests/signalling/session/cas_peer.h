// The simulated access server for the session tests: started per test on a free port,
// driven through its control port, its record file read back as JSON lines (as text).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_control.h"
#include "nk/NK.h"
#include "obl/obl.h"

namespace nktest {

// A tick that runs with the monotonic clock plus an offset the test can push forward, so
// that time-outs are reached without sleeping.
inline std::atomic<uint32_t> g_tickOffset{0};
inline uint32_t shifted_tick() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count()) + g_tickOffset.load();
}

class CasPeer {
 public:
  ~CasPeer() {
    proc.stop();
    if (!dir.empty()) {
      std::remove(record().c_str());
      rmdir(dir.c_str());
    }
  }

  bool start(const std::string& scenario, const std::vector<std::string>& extra = {}) {
    char d[] = "/tmp/nkcasXXXXXX";
    dir = mkdtemp(d);
    std::vector<std::string> argv = {
        python(), source_dir() + "/tests/peers/access_server.py", "--port", "0", "--record", record(), "--control-port",
        "0"};
    if (!scenario.empty()) {
      argv.push_back("--scenario");
      argv.push_back(source_dir() + "/tests/peers/scenarios/" + scenario + ".json");
    }
    for (const auto& e : extra) argv.push_back(e);
    if (!proc.start(argv, {}, true)) return false;
    port = proc.readTagged("PORT");
    controlPort = proc.readTagged("CONTROL");
    return port > 0 && controlPort > 0;
  }

  std::string record() const { return dir + "/rec.jsonl"; }

  std::string recordText() const {
    std::ifstream in(record());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> recordLines(const std::string& event) const {
    std::vector<std::string> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);)
      if (line.find("\"event\": \"" + event + "\"") != std::string::npos) out.push_back(line);
    return out;
  }

  // One control line and its reply.
  std::string control(const std::string& line) { return ctl.ask(controlPort, line); }

  ChildProcess proc;
  int port = -1;
  int controlPort = -1;
  PeerControl ctl;
  std::string dir;
};

// Every session test runs on the shifted tick from the start, so that pushing it forward
// never mixes two clocks inside one session.
struct NkLib {
  NkLib() {
    g_tickOffset = 0;
    OBL_SetTickHook(shifted_tick);
    NK_Startup();
  }
  ~NkLib() {
    OBL_SetTickHook(nullptr);
    NK_Cleanup();
  }
};

// Polls the connect status until it settles; 1 when it did not within the time.
inline int wait_connect(NK_HANDLE h, int timeoutMs = 15000) {
  for (int waited = 0; waited < timeoutMs; waited += 2) {
    int s = llNK_GetConnectStatus(h);
    if (s != 1) return s;
    OBL_Sleep(2);
  }
  return 1;
}

inline int login(int port, const char* user, const char* password, NK_HANDLE* h, int fix = 0,
                 const char* userData = nullptr) {
  unsigned char hash[16];
  NK_Md5(hash, password);
  int r = llNK_Create("127.0.0.1", static_cast<unsigned short>(port), user, hash, "EP-1", "area-1", "CU-test", userData,
                      fix, nullptr, h);
  if (r != 0) return r;
  return wait_connect(*h);
}

// Polls until the call gives something other than 1.
template <typename F>
int poll_until(F f, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 2) {
    int r = f();
    if (r != 1) return r;
    OBL_Sleep(2);
  }
  return 1;
}

struct Handle {
  NK_HANDLE h = nullptr;
  ~Handle() {
    if (h) NK_Delete(h);
  }
};

}  // namespace nktest
