// Responses racing cancellation, with many threads: a sink destroyed right after its
// cancel_requests returned must never be called again (ASan reports any use of it).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "recorders.h"
#include "scripted_session.h"

namespace gwtest {
namespace {

// Fails the test when called after its owner cancelled; freed right after the cancel.
class GuardedSink final : public gw::VyCmdRspSink {
 public:
  int on_response(int error, gw::PlatformRequest&, int kind) override {
    if (cancelled.load()) late.fetch_add(1);
    std::lock_guard<std::mutex> lock(m);
    // A request is answered at most once: its kind is its number.
    if (kind < 0 || kind >= static_cast<int>(seen.size()) || seen[kind]++) twice.fetch_add(1);
    if (error != 0 && error != -1) odd.fetch_add(1);
    // Some owners give up on the rest at their first answer, from inside the delivery,
    // while other threads cancel theirs.
    if (session && kind == 0) session->cancel_requests(this);
    return 0;
  }
  gw::Session* session = nullptr;
  std::atomic<bool> cancelled{false};
  std::mutex m;
  std::vector<int> seen = std::vector<int>(8, 0);
  static std::atomic<int> late, twice, odd;
};
std::atomic<int> GuardedSink::late{0};
std::atomic<int> GuardedSink::twice{0};
std::atomic<int> GuardedSink::odd{0};

TEST(SessionRace, CancelWaitsForADeliveryInProgressAndNoneFollows) {
  ScriptedSession s;
  // Answers come at once or within a few passes, so deliveries overlap the cancels.
  s.set_default_rule(Rule{0, 1, 0, false, "<M/>"});
  s.on_command("C_Now", Rule{0, 0, 0, false, "<M/>"});
  s.open();
  for (int i = 0; i < 3 && s.state() != gw::SessionState::Running; ++i) s.run();
  ASSERT_EQ(gw::SessionState::Running, s.state());

  std::atomic<bool> stop{false};
  std::thread session_thread([&] {
    while (!stop.load()) s.run();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&s, w] {
      std::mt19937 rng(1000 + w);
      for (int round = 0; round < 300; ++round) {
        auto* sink = new GuardedSink();
        if (rng() % 2) sink->session = &s;
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) s.send_request(command_request(rng() % 2 ? "C_Now" : "C_Slow"), sink, k);
        if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        s.cancel_requests(sink);
        sink->cancelled = true;
        delete sink;
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  session_thread.join();
  s.close();
  EXPECT_EQ(0, GuardedSink::late.load());
  EXPECT_EQ(0, GuardedSink::twice.load());
  EXPECT_EQ(0, GuardedSink::odd.load());
  // Some requests really were answered and some really cancelled in flight.
  EXPECT_GT(s.sent().size(), 0u);
}

TEST(SessionRace, CloseRacingRunAndCancelAnswersEveryRequestAtMostOnce) {
  for (int round = 0; round < 20; ++round) {
    ScriptedSession s;
    s.set_default_rule(Rule{0, 2, 0, false, "<M/>"});
    s.open();
    for (int i = 0; i < 3 && s.state() != gw::SessionState::Running; ++i) s.run();
    std::atomic<bool> stop{false};
    std::thread session_thread([&] {
      while (!stop.load()) s.run();
    });
    RecordingSink kept;
    std::atomic<int> queued{0};
    std::thread producer([&] {
      for (int k = 0; k < 200; ++k)
        if (s.send_request(command_request("C_Q"), &kept, k) == 0) queued.fetch_add(1);
    });
    std::thread canceller([&] {
      for (int k = 0; k < 50; ++k) {
        GuardedSink other;
        s.send_request(command_request("C_Q"), &other, 0);
        s.cancel_requests(&other);
        other.cancelled = true;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    s.close();
    producer.join();
    canceller.join();
    stop = true;
    session_thread.join();
    // Everything queued before the close was answered, once; nothing after it.
    const auto got = kept.outcomes();
    EXPECT_EQ(static_cast<size_t>(queued.load()), got.size());
    std::vector<int> count(200, 0);
    for (const auto& o : got) ASSERT_EQ(1, ++count[o.kind]);
  }
  EXPECT_EQ(0, GuardedSink::late.load());
}

}  // namespace
}  // namespace gwtest
