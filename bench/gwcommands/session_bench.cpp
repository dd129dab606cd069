// One session pass with n requests in flight: every one of them is polled each pass, and
// the session thread passes every 10 ms, so a pass must stay far below that. Comparison:
// the same pass with nothing in flight.
#include <benchmark/benchmark.h>

#include "session/session.h"

namespace {

// A back end whose library answers nothing yet: every in-flight request is polled and stays.
class WaitingSession : public gw::Session {
 public:
  WaitingSession() : gw::Session(kClient) {}
  int send_request_i(gw::PlatformRequest& request) override {
    request.trans_id = next_++;
    return 0;
  }
  int recv_response_i(gw::PlatformRequest&) override { return 1; }

 private:
  std::uint32_t next_ = 1;
};

class NullSink : public gw::VyCmdRspSink {
 public:
  int on_response(int, gw::PlatformRequest&, int) override { return 0; }
};

void BM_SessionPass(benchmark::State& state) {
  WaitingSession s;
  NullSink sink;
  s.open();
  s.run();  // create
  s.run();  // connected
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<gw::PlatformRequest>();
    r->request = "<M/>";
    s.send_request(std::move(r), &sink, 0);
    s.run();
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.run());
  s.close();
}
BENCHMARK(BM_SessionPass)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
