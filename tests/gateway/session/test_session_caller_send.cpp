// Requests sent by the thread that queues them, while the session thread runs the same
// session: each answer reaches the request it belongs to exactly once, requests queued
// before one leave first, a refusal is delivered on the session thread, and a close in the
// middle of it all answers every accepted request once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "recorders.h"
#include "scripted_session.h"

namespace gwtest {
namespace {

// The session thread: runs the session over and over, pausing between runs as the real
// thread sleeps, so that other threads find the library free most of the time.
class SessionThread {
 public:
  explicit SessionThread(gw::Session& s)
      : thread_([this, &s] {
          while (!stop_.load()) {
            s.run();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~SessionThread() { join(); }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void run_until_running(ScriptedSession& s) {
  s.open();
  for (int i = 0; i < 3 && s.state() != gw::SessionState::Running; ++i) s.run();
  ASSERT_EQ(gw::SessionState::Running, s.state());
}

bool wait_until_count(RecordingSink& sink, size_t n, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (sink.count() < n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return sink.count() >= n;
}

std::string command_name(int worker, int k) { return "C_" + std::to_string(worker) + "_" + std::to_string(k); }

TEST(SessionCallerSend, AnswersMatchTheirRequestsAndEarlierRequestsLeaveFirst) {
  ScriptedSession s;
  s.any_thread_sends = true;
  Rule echo;
  echo.echo = true;
  s.set_default_rule(echo);
  ASSERT_NO_FATAL_FAILURE(run_until_running(s));
  constexpr int kWorkers = 6, kRequests = 150;
  std::vector<RecordingSink> sinks(kWorkers);
  {
    SessionThread session_thread(s);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&s, &sinks, w] {
        // Bursts of up to three, each waited for, as a page's connections ask: the queue
        // stays short, so that callers find it empty and send themselves as often as a
        // busy session thread takes their requests from it.
        std::mt19937 rng(7 + w);
        for (int k = 0; k < kRequests;) {
          const int burst = std::min(kRequests - k, 1 + static_cast<int>(rng() % 3));
          for (int b = 0; b < burst; ++b, ++k)
            ASSERT_EQ(0, s.send_request(command_request(command_name(w, k)), &sinks[w], k));
          ASSERT_TRUE(wait_until_count(sinks[w], static_cast<size_t>(k), std::chrono::seconds(20)));
        }
      });
    }
    for (auto& t : workers) t.join();
    for (int w = 0; w < kWorkers; ++w)
      ASSERT_TRUE(wait_until_count(sinks[w], kRequests, std::chrono::seconds(20))) << "worker " << w;
    session_thread.join();
  }
  for (int w = 0; w < kWorkers; ++w) {
    const auto got = sinks[w].outcomes();
    ASSERT_EQ(static_cast<size_t>(kRequests), got.size());
    std::vector<int> seen(kRequests, 0);
    for (const auto& o : got) {
      EXPECT_EQ(0, o.error);
      ASSERT_TRUE(o.kind >= 0 && o.kind < kRequests);
      ++seen[o.kind];
      // The answer is the one of this very request.
      EXPECT_EQ(command_name(w, o.kind), o.response);
      EXPECT_EQ(o.command, o.response);
    }
    for (int k = 0; k < kRequests; ++k) EXPECT_EQ(1, seen[k]) << command_name(w, k);
  }
  // Each worker's requests reached the library in the order it queued them, whichever
  // thread sent them.
  std::map<int, int> last;  // worker -> last k sent
  for (const auto& sent : s.sent()) {
    const auto mid = sent.command.find('_', 2);
    const int w = std::stoi(sent.command.substr(2, mid - 2));
    const int k = std::stoi(sent.command.substr(mid + 1));
    auto it = last.find(w);
    if (it != last.end()) {
      EXPECT_GT(k, it->second) << sent.command;
    }
    last[w] = k;
  }
  EXPECT_EQ(static_cast<size_t>(kWorkers * kRequests), s.sent().size());
  s.close();
}

TEST(SessionCallerSend, ARefusalReachesItsSinkOnTheSessionThread) {
  ScriptedSession s;
  s.any_thread_sends = true;
  s.on_command("C_Full", Rule{1, 0, 0, false, ""});
  s.set_default_rule(Rule{0, 0, 0, false, "<M/>"});
  ASSERT_NO_FATAL_FAILURE(run_until_running(s));
  RecordingSink sink;
  // Sent by this thread (nothing runs the session): the refusal waits for the next run.
  ASSERT_EQ(0, s.send_request(command_request("C_Full"), &sink, 1));
  ASSERT_EQ(0, s.send_request(command_request("C_Ok"), &sink, 2));
  ASSERT_EQ(1u, s.sent().size());
  EXPECT_EQ(std::this_thread::get_id(), s.sent()[0].thread);
  EXPECT_EQ(0u, sink.count());
  std::thread session_thread([&] { s.run(); });
  const auto session_thread_id = session_thread.get_id();
  session_thread.join();
  const auto got = sink.outcomes();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1, got[0].kind);
  EXPECT_EQ(1, got[0].error);  // not retried
  EXPECT_EQ(2, got[1].kind);
  EXPECT_EQ(0, got[1].error);
  for (const auto& o : got) EXPECT_EQ(session_thread_id, o.thread);
  s.close();
}

TEST(SessionCallerSend, CloseDuringCallersSendsAnswersEveryAcceptedRequestOnce) {
  for (int round = 0; round < 20; ++round) {
    ScriptedSession s;
    s.any_thread_sends = true;
    s.set_default_rule(Rule{0, round % 3, 0, false, "<M/>"});
    ASSERT_NO_FATAL_FAILURE(run_until_running(s));
    SessionThread session_thread(s);
    constexpr int kWorkers = 4, kRequests = 100;
    std::vector<RecordingSink> sinks(kWorkers);
    std::vector<std::vector<int>> accepted(kWorkers, std::vector<int>(kRequests, 0));
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int k = 0; k < kRequests; ++k)
          accepted[w][k] = s.send_request(command_request("C_Q"), &sinks[w], k) == 0 ? 1 : 0;
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
    s.close();
    for (auto& t : workers) t.join();
    session_thread.join();
    for (int w = 0; w < kWorkers; ++w) {
      std::vector<int> count(kRequests, 0);
      for (const auto& o : sinks[w].outcomes()) {
        ASSERT_TRUE(o.kind >= 0 && o.kind < kRequests);
        ++count[o.kind];
        EXPECT_TRUE(o.error == 0 || o.error == -1) << o.error;
      }
      // Accepted: answered exactly once; refused by the closed session: never.
      for (int k = 0; k < kRequests; ++k) ASSERT_EQ(accepted[w][k], count[k]) << "round " << round << " k " << k;
    }
  }
}

}  // namespace
}  // namespace gwtest
