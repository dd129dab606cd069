// llNK_SendRequest / llNK_RecvResponse against the simulated access server: requests per
// second and round-trip percentiles with 1 and with 1000 requests outstanding. The
// comparison is the server's own floor: a PING round trip on its control port.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cas_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace nktest;

const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><M Type=\"ComReq\"><C Type=\"C\" EPID=\"EP-1\" Prio=\"3\">"
    "<Res Type=\"ST\" Idx=\"0\" OptID=\"C_PTZ_Stop\"></Res></C></M>";

struct Session {
  CasPeer cas;
  NK_HANDLE h = nullptr;
  Session() {
    NK_Startup();
    if (!cas.start("basic")) return;
    unsigned char hash[16];
    NK_Md5(hash, "admin");
    if (llNK_Create("127.0.0.1", static_cast<unsigned short>(cas.port), "admin", hash, "EP-1", "a", "c", nullptr, 0,
                    nullptr, &h) != 0 ||
        wait_connect(h) != 0)
      h = nullptr;
    cas.control("WAIT 1");
  }
  ~Session() {
    if (h) NK_Delete(h);
    NK_Cleanup();
  }
};

Session& session() {
  static Session s;
  return s;
}

void report(benchmark::State& state, std::vector<double>& us, size_t done) {
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

// One request in flight: send, then take its answer. Polling (without sleeping), or, as
// the gateway's session thread does, sleeping in poll on the socket llNK_GetPollInfo names
// until the answer may be there: the CPU column is then the client's own cost per request,
// the rest of the round trip the server's and the kernel's.
void one_outstanding(benchmark::State& state, bool sleep_in_poll) {
  Session& s = session();
  if (!s.h) {
    state.SkipWithError("no session");
    return;
  }
  std::vector<double> us;
  size_t done = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    uint32_t id = 0;
    if (llNK_SendRequest(s.h, 5, "", kRequest.c_str(), static_cast<int>(kRequest.size()) + 1, 0, &id) != 0) {
      state.SkipWithError("send failed");
      return;
    }
    char* body = nullptr;
    int len = 0, r;
    while ((r = llNK_RecvResponse(s.h, id, &body, &len, nullptr)) == 1) {
      if (!sleep_in_poll) continue;
      int sock = -1, events = 0;
      if (llNK_GetPollInfo(s.h, &sock, &events) != 0) continue;
      pollfd p{sock,
               static_cast<short>(((events & NK_WAIT_READ) ? POLLIN : 0) | ((events & NK_WAIT_WRITE) ? POLLOUT : 0)),
               0};
      poll(&p, 1, 100);
    }
    if (r != 0) {
      state.SkipWithError("receive failed");
      return;
    }
    NK_Free(s.h, body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++done;
  }
  report(state, us, done);
}

void BM_OneOutstanding(benchmark::State& state) { one_outstanding(state, false); }
void BM_OneOutstandingWaiting(benchmark::State& state) { one_outstanding(state, true); }

// A window of N requests: each answer taken is replaced by a new request at once.
void BM_Outstanding(benchmark::State& state) {
  Session& s = session();
  if (!s.h) {
    state.SkipWithError("no session");
    return;
  }
  const size_t window = static_cast<size_t>(state.range(0));
  llNK_SetMaxSendListLen(s.h, static_cast<int>(window) + 16);
  std::vector<double> us;
  std::vector<Clock::time_point> sentAt(1u << 20);
  size_t done = 0;
  for (auto _ : state) {
    size_t inFlight = 0;
    auto sendOne = [&] {
      uint32_t id = 0;
      if (llNK_SendRequest(s.h, 5, "", kRequest.c_str(), static_cast<int>(kRequest.size()) + 1, 0, &id) != 0)
        return false;
      sentAt[id & (sentAt.size() - 1)] = Clock::now();
      ++inFlight;
      return true;
    };
    for (size_t i = 0; i < window; ++i)
      if (!sendOne()) {
        state.SkipWithError("send failed");
        return;
      }
    // Each iteration retires 2000 answers, then drains the window.
    size_t retired = 0;
    while (inFlight) {
      uint32_t id = 0;
      char* body = nullptr;
      int len = 0, crypt = 0;
      int r = llNK_RecvResponseNoTransID(s.h, &id, &body, &len, &crypt);
      if (r == 1) continue;
      if (r != 0) {
        state.SkipWithError("receive failed");
        return;
      }
      NK_Free(s.h, body);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[id & (sentAt.size() - 1)]).count());
      --inFlight;
      ++done;
      if (++retired + inFlight < 2000 && !sendOne()) {
        state.SkipWithError("send failed");
        return;
      }
    }
  }
  report(state, us, done);
}

// The server's floor: one line round trip on its control port (Python, same loop).
void BM_ServerPingFloor(benchmark::State& state) {
  Session& s = session();
  std::vector<double> us;
  size_t done = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (s.cas.control("PING") != "OK PONG") {
      state.SkipWithError("no pong");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++done;
  }
  report(state, us, done);
}

BENCHMARK(BM_ServerPingFloor)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OneOutstanding)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OneOutstandingWaiting)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Outstanding)->Arg(1000)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
