// Login time of a device (libZRP: POST /PAS, proof, station report) against a client login
// (libNK: POST /CAS, challenge) on the same simulated access server in the same run, and the
// process CPU while 50 registered devices sit idle against the same with 50 idle clients.
// Both kinds are polled as the gateway's session thread polls them: logins every 1 ms, idle
// sessions every 10 ms.
//
// Usage: TW_SOURCE_DIR=$PWD bench_zrp [logins=30] [sessions=50] [idle seconds=20]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nk/NK.h"
#include "zrp_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zrptest;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
  std::vector<double> v;
  double pct(double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
};

// One device login to registered (station report sent), polling every 1 ms.
hZRP device_login(int port, double* ms) {
  unsigned char hash[16], ppw[64];
  ZRP_Md5(hash, kDevicePassword);
  ZRP_InitProducerPsw(1, ppw);
  const auto t0 = Clock::now();
  hZRP h = nullptr;
  if (ZRP_Create("127.0.0.1", static_cast<unsigned short>(port), "PU-1", hash, 1, ppw, "ABCDEFGHIJKL", "M", "v1", "H",
                 "v1", 0, &h) != 0)
    return nullptr;
  ZRP_AddRes(h, "ST", "Station", "", 1);
  ZRP_AddRes(h, "IV", "Camera1", "", 1);
  ZRP_AddRes(h, "IA", "AudioIn1", "", 1);
  ZRP_AddRes(h, "OA", "AudioOut", "", 1);
  int r = 1;
  for (int i = 0; i < 10000 && r == 1; ++i) {
    r = ZRP_Run(h);
    if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  *ms = ms_since(t0);
  if (r != 0) {
    ZRP_Delete(h);
    return nullptr;
  }
  return h;
}

NK_HANDLE client_login(int port, double* ms) {
  unsigned char hash[16];
  NK_Md5(hash, "admin");
  const auto t0 = Clock::now();
  NK_HANDLE h = nullptr;
  if (llNK_Create("127.0.0.1", static_cast<unsigned short>(port), "admin", hash, "EP-1", "a", "c", nullptr, 0, nullptr,
                  &h) != 0)
    return nullptr;
  int r = 1;
  for (int i = 0; i < 10000 && r == 1; ++i) {
    r = llNK_GetConnectStatus(h);
    if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  *ms = ms_since(t0);
  if (r != 0) {
    NK_Delete(h);
    return nullptr;
  }
  return h;
}

// Process CPU in % of one core while `run` is called for every session every 10 ms.
template <typename Run>
double idle_cpu(int seconds, Run run) {
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto next = t0;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    if (!run()) return -1;
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  return 100.0 * (cpu_seconds() - c0) / (ms_since(t0) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int logins = argc > 1 ? std::atoi(argv[1]) : 30;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 50;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  setenv("ZRP_PRODUCER_PASSWORD_1", kProducerPswHex.c_str(), 1);
  NK_Startup();
  Peer peer;
  const std::string sc =
      R"({"users": {"admin": {"password": "admin"}}, "device": {"passwords": {"*": {"password": "devpw"}}, "producer_passwords": {"1": ")" +
      kProducerPswHex + R"("}}})";
  if (!peer.start(sc)) {
    std::fprintf(stderr, "access server did not start\n");
    return 1;
  }
  Stats dev, cli;
  for (int i = 0; i < logins; ++i) {  // alternating, so that both see the same load
    double ms = 0;
    hZRP d = device_login(peer.port, &ms);
    if (!d) return std::fprintf(stderr, "device login failed\n"), 1;
    dev.v.push_back(ms);
    ZRP_Delete(d);
    NK_HANDLE c = client_login(peer.port, &ms);
    if (!c) return std::fprintf(stderr, "client login failed\n"), 1;
    cli.v.push_back(ms);
    NK_Delete(c);
  }
  std::printf("login (%d each)       p50 ms   p90 ms\n", logins);
  std::printf("device (ZRP)        %7.2f  %7.2f\n", dev.pct(0.5), dev.pct(0.9));
  std::printf("client (NK)         %7.2f  %7.2f\n", cli.pct(0.5), cli.pct(0.9));

  std::vector<hZRP> devices;
  for (int i = 0; i < sessions; ++i) {
    double ms = 0;
    hZRP d = device_login(peer.port, &ms);
    if (!d) return std::fprintf(stderr, "device login failed\n"), 1;
    devices.push_back(d);
  }
  const double devCpu = idle_cpu(seconds, [&] {
    for (hZRP d : devices)
      if (ZRP_Run(d) != 0) return false;
    return true;
  });
  for (hZRP d : devices) ZRP_Delete(d);
  std::vector<NK_HANDLE> clients;
  for (int i = 0; i < sessions; ++i) {
    double ms = 0;
    NK_HANDLE c = client_login(peer.port, &ms);
    if (!c) return std::fprintf(stderr, "client login failed\n"), 1;
    clients.push_back(c);
  }
  const double cliCpu = idle_cpu(seconds, [&] {
    for (NK_HANDLE c : clients)
      if (llNK_Run(c) != 0) return false;
    return true;
  });
  for (NK_HANDLE c : clients) NK_Delete(c);
  NK_Cleanup();
  std::printf("idle, %d sessions, %d s   process CPU (%% of one core)\n", sessions, seconds);
  std::printf("devices (ZRP_Run every 10 ms)   %.2f\n", devCpu);
  std::printf("clients (llNK_Run every 10 ms)  %.2f\n", cliCpu);
  return devCpu < 0 || cliCpu < 0 ? 1 : 0;
}
