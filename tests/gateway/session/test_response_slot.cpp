// A sink's slot: deliveries stop at its cancel, a cancel waits for a delivery in progress on
// another thread and not for one of its own, and a sink may go right after its cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "recorders.h"
#include "scripted_session.h"
#include "session/response_slot.h"

namespace gwtest {
namespace {

// Calls back into its own slot from inside a delivery, as a sink that gives up on the rest
// of its requests (or is destroyed) while it is being answered.
class SelfCancellingSink final : public gw::VyCmdRspSink {
 public:
  int on_response(int, gw::PlatformRequest&, int kind) override {
    ++calls;
    if (kind == 1 && slot) slot->cancel();  // must not wait for itself
    return 0;
  }
  gw::ResponseSlot* slot = nullptr;
  int calls = 0;
};

TEST(ResponseSlot, DeliversUntilCancelledAndACancelFromInsideItsOwnDeliveryReturns) {
  SelfCancellingSink sink;
  gw::ResponseSlot slot(&sink);
  sink.slot = &slot;
  gw::PlatformRequest request;
  EXPECT_TRUE(slot.deliver(0, request, 0));
  EXPECT_TRUE(slot.deliver(0, request, 1));  // cancels from inside
  EXPECT_FALSE(slot.open());
  EXPECT_FALSE(slot.deliver(0, request, 0));
  EXPECT_EQ(2, sink.calls);
}

// Counts calls that overlap or come after its owner's cancel returned. on_response takes a
// little while, so that cancels land inside deliveries: a sleep, which a loaded machine
// lengthens little, where giving the processor up turn by turn would take a busy one's
// whole time slices.
class SlowSink final : public gw::VyCmdRspSink {
 public:
  int on_response(int, gw::PlatformRequest&, int) override {
    if (in_call.exchange(true)) overlaps.fetch_add(1);
    if (cancelled.load()) late.fetch_add(1);
    entered.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    in_call.store(false);
    return 0;
  }
  std::atomic<bool> in_call{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  static std::atomic<int> overlaps, late;
};
std::atomic<int> SlowSink::overlaps{0};
std::atomic<int> SlowSink::late{0};

TEST(ResponseSlot, DeliveriesFromTwoThreadsNeverOverlapAndNoneFollowsTheCancel) {
  for (int round = 0; round < 100; ++round) {
    auto sink = std::make_unique<SlowSink>();
    auto slot = std::make_shared<gw::ResponseSlot>(sink.get());
    std::atomic<bool> stop{false};
    auto deliverer = [&] {
      gw::PlatformRequest request;
      while (!stop.load() && slot->deliver(0, request, 0)) {
      }
    };
    std::thread a(deliverer), b(deliverer);
    while (!sink->entered.load()) std::this_thread::yield();
    slot->cancel();
    sink->cancelled = true;
    sink.reset();  // ASan reports any call that still reaches it
    stop = true;
    a.join();
    b.join();
  }
  EXPECT_EQ(0, SlowSink::overlaps.load());
  EXPECT_EQ(0, SlowSink::late.load());
}

// The page's connection closes while the session thread is delivering its answer: the
// handler's destructor cancels from the HTTP thread, and the handler is freed at once. When
// the page's WebSocket closed too, the session is closed (its other requests failed) before
// the handler goes, and the cancel must still wait for the delivery in progress.
TEST(ResponseSlot, ARequestCancelledWhileItsAnswerIsDeliveredIsNeverCalledAgain) {
  for (const bool close_first : {false, true}) {
    for (int round = 0; round < 100; ++round) {
      ScriptedSession s;
      s.set_default_rule(Rule{0, 0, 0, false, "<M/>"});
      s.open();
      for (int i = 0; i < 3 && s.state() != gw::SessionState::Running; ++i) s.run();
      ASSERT_EQ(gw::SessionState::Running, s.state());
      auto* sink = new SlowSink();
      // Several answers of one sink, so that later ones are in flight or taken out for
      // their delivery when the cancel comes; one alone when the session closes first, so
      // that the close has nothing of the sink's left to fail (and to wait behind).
      const int requests = close_first ? 1 : 4;
      for (int k = 0; k < requests; ++k) ASSERT_EQ(0, s.send_request(command_request("C_Q"), sink, k));
      std::atomic<bool> stop{false};
      std::thread session_thread([&] {
        while (!stop.load()) s.run();
      });
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // guards a hang
      while (!sink->entered.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      ASSERT_TRUE(sink->entered.load());
      if (close_first) s.close();
      s.cancel_requests(sink);
      sink->cancelled = true;
      EXPECT_FALSE(sink->in_call.load()) << (close_first ? "after close" : "");  // the delivery was waited for
      delete sink;
      stop = true;
      session_thread.join();
      s.close();
    }
  }
  EXPECT_EQ(0, SlowSink::late.load());
  EXPECT_EQ(0, SlowSink::overlaps.load());
}

}  // namespace
}  // namespace gwtest
