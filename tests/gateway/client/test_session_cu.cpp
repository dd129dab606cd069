// The client session over the signalling client, against the simulated access server: the
// facts of the login, requests and their time-out, notifications by kind of user, refused
// passwords and a platform that goes away. The session is driven pass by pass as the
// session thread drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cas_peer.h"
#include "gwcommands/builders.h"
#include "session/session_cu.h"
#include "session/session_manager.h"
#include "session_probes.h"

namespace {

using nktest::CasPeer;
using Recorder = gwtest::SessionRecorder;
using Sink = gwtest::ResponseSink;
using AtomicSink = gwtest::CountingSink;
using gwtest::PageSide;
using gwtest::wait_until;

class SessionCuTest : public testing::Test {
 protected:
  // With `budget`, the session is charged to a page's share of it, as a page's login makes it.
  bool start(const std::string& password, const std::vector<std::string>& peer_args = {},
             gw::MemoryBudget* budget = nullptr) {
    if (!cas_.start("basic", peer_args)) return false;
    session_ = std::make_shared<gw::Session_CU>();
    if (budget) session_->hold_charge(budget->charge("https://page.example", gw::MemoryBudget::kSessionBytes));
    gw::LoginParams login;
    login.address = "127.0.0.1";
    login.port = cas_.port;
    login.user = "alice";
    login.password = password;
    session_->set_login(login);
    session_->set_handler(&recorder_);
    session_->open();
    return true;
  }
  // Runs passes until `done` holds or the session fails; false on time-out.
  template <class F>
  bool pump(F done, int limit_ms = 10000) {
    for (int waited = 0; waited < limit_ms; waited += 5) {
      if (done()) return true;
      if (session_->run() != 0) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  bool connect() {
    return pump([&] { return recorder_.connect_result != 1; }) && recorder_.connect_result == 0;
  }
  // A session of alice's on the simulated server, handed to `manager` with its WebSocket
  // attached, as a page's login makes it.
  std::shared_ptr<gw::Session_CU> add_online_session(gw::SessionManager& manager) {
    auto session = std::make_shared<gw::Session_CU>();
    gw::LoginParams login;
    login.address = "127.0.0.1";
    login.port = cas_.port;
    login.user = "alice";
    login.password = "alice-pw";
    session->set_login(login);
    session->open();
    manager.add_session(session);
    manager.attach_websocket(session->id());
    return session;
  }
  void TearDown() override {
    if (session_) {
      session_->close();
      session_->desctroy_i();
    }
  }

  nktest::NkLib lib_;
  CasPeer cas_;
  Recorder recorder_;
  std::unique_ptr<gw::MemoryBudget> budget_;  // outlives the session charged to it
  std::shared_ptr<gw::Session_CU> session_;
};

TEST_F(SessionCuTest, LoginReadsThePlatformFactsAndRequestsCarryItsPriority) {
  ASSERT_TRUE(start("alice-pw"));
  ASSERT_TRUE(connect());
  EXPECT_EQ(1, session_->platform_user());
  EXPECT_EQ(3, session_->priority());
  EXPECT_EQ(7, session_->user_index());
  EXPECT_EQ("CU-0000000000000001", session_->cuid());

  Sink sink;
  ASSERT_EQ(0, session_->send_request(gw::make_ptz_turn(session_->origin(), "151000000000000001", 0, "up"), &sink, 0));
  ASSERT_TRUE(pump([&] { return sink.calls == 1; }));
  EXPECT_EQ(0, sink.error);
  EXPECT_NE(std::string::npos, sink.response.find("SPError=\"0\"")) << sink.response;
  EXPECT_EQ(std::string::npos, sink.response.find('\0'));
  std::vector<std::string> requests = cas_.recordLines("request");
  ASSERT_EQ(1u, requests.size());
  EXPECT_NE(std::string::npos, requests[0].find("Prio=\\\"3\\\" EPID=\\\"system\\\"")) << requests[0];
  EXPECT_NE(std::string::npos, requests[0].find("\"crypt\": 3")) << requests[0];
}

// The session thread sleeps until something happens. Once the session is online its pass
// interval and slow tick are stretched to an hour: a request is then sent by the wake-up of
// its queueing and its answer taken by the wake-up of the platform's socket, a few passes
// in all; and with nothing going on the thread makes no pass at all.
TEST_F(SessionCuTest, TheSessionThreadRunsOnWakeUpsNotOnAClock) {
  ASSERT_TRUE(cas_.start("basic"));
  PageSide page;
  gw::SessionManager manager(page);
  auto session = add_online_session(manager);
  manager.open();
  ASSERT_TRUE(wait_until([&] { return page.logged_in(); }));

  manager.set_intervals(std::chrono::hours(1), std::chrono::hours(1));
  manager.wake();  // one pass that takes the new intervals
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto quiet = manager.passes();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(quiet, manager.passes()) << "an idle session woke the session thread";

  AtomicSink sink;
  const auto before = manager.passes();
  ASSERT_EQ(0, session->send_request(gw::make_ptz_turn(session->origin(), "151000000000000001", 0, "up"), &sink, 0));
  ASSERT_TRUE(wait_until([&] { return sink.calls.load() == 1; }));
  EXPECT_EQ(0, sink.error.load());
  // Sent in the pass the queueing woke, answered in the pass the socket woke (a body that
  // comes in two reads may take one more).
  EXPECT_LE(manager.passes() - before, 4u);
  manager.stop();
}

// Requests sent by the threads that queue them, against the live library: with the session
// thread's pass interval and slow tick stretched to an hour, it runs only when woken, so an
// answer that came while a send was under way, or a send that left work the session thread
// did not learn of, would stall here until the bound of the wait.
TEST_F(SessionCuTest, RequestsSentByTheirCallersAreAllAnsweredWhileTheThreadSleepsOnWakeUps) {
  ASSERT_TRUE(cas_.start("basic"));
  PageSide page;
  gw::SessionManager manager(page);
  auto session = add_online_session(manager);
  manager.open();
  ASSERT_TRUE(wait_until([&] { return page.logged_in(); }));
  manager.set_intervals(std::chrono::hours(1), std::chrono::hours(1));
  manager.wake();

  // The answer as the session thread delivers it, read by the caller once it has come.
  struct Answer : gw::VyCmdRspSink {
    std::mutex m;
    int calls = 0, error = 1;
    std::string response;
    int on_response(int e, gw::PlatformRequest& request, int) override {
      std::lock_guard<std::mutex> lock(m);
      ++calls;
      error = e;
      response = request.response;
      return 0;
    }
    bool came() {
      std::lock_guard<std::mutex> lock(m);
      return calls > 0;
    }
  };
  constexpr int kThreads = 4, kRequests = 25;
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int k = 0; k < kRequests; ++k) {
        Answer answer;
        if (session->send_request(gw::make_ptz_turn(session->origin(), "151000000000000001", 0, "up"), &answer, k) !=
            0) {
          ++failed;
          return;
        }
        const bool came = wait_until([&] { return answer.came(); });
        session->cancel_requests(&answer);
        std::lock_guard<std::mutex> lock(answer.m);
        if (!came || answer.calls != 1) {
          ++failed;
          return;
        }
        if (answer.error == 0 && answer.response.find("SPError=\"0\"") != std::string::npos) ++answered;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(kThreads * kRequests, answered.load());
  manager.stop();
}

// Idle sessions cost their keepalives and nothing more: with 100 sessions online and
// nothing asked, a session is run when its keepalive falls due or its socket has the
// answer, not on every wake-up of the thread nor on every slow tick. Counted, not timed: a
// loaded machine only makes fewer runs.
TEST_F(SessionCuTest, IdleSessionsAreRunOnlyForTheirOwnTimersAndSockets) {
  constexpr int kSessions = 100;
  ASSERT_TRUE(cas_.start("basic"));  // keepalive every 10 s
  PageSide page;
  gw::SessionManager manager(page);
  std::vector<std::shared_ptr<gw::Session_CU>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(add_online_session(manager));
  manager.open();
  auto online = [&] {
    std::lock_guard<std::mutex> lock(page.m);
    return page.replies.size() == static_cast<std::size_t>(kSessions);
  };
  ASSERT_TRUE(wait_until(online, std::chrono::seconds(60)));
  {
    std::lock_guard<std::mutex> lock(page.m);
    for (auto& reply : page.replies) ASSERT_NE(std::string::npos, reply.find("\"OK\"")) << reply;
  }

  const auto steps = manager.steps();
  const auto passes = manager.passes();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_session_second = static_cast<double>(manager.steps() - steps) / (kSessions * seconds);
  // Two runs per keepalive (the send, the answer) make 0.2 a second; every session on every
  // slow tick alone would make 1.
  EXPECT_LT(per_session_second, 0.5) << (manager.steps() - steps) << " runs in " << seconds << " s";
  // Wake-ups: the slow tick and the keepalives' answers, never one per session per tick.
  EXPECT_LT(static_cast<double>(manager.passes() - passes), seconds * (2 + kSessions * 2 / 10.0) + 4);
  for (auto& session : sessions) EXPECT_EQ(gw::SessionState::Running, session->state());
  manager.stop();
}

TEST_F(SessionCuTest, UnansweredRequestGetsTheTimeOutCode3003) {
  // A session time-out well beyond the request time-out, so that only the request expires.
  ASSERT_TRUE(start("alice-pw", {"--set", "answers=[{\"optid\": \"C_PTZ_StopTurn\", \"mode\": \"silent\"}]", "--set",
                                 "register.extension.timeout_s=300"}));
  ASSERT_TRUE(connect());
  Sink sink;
  session_->send_request(gw::make_ptz_turn(session_->origin(), "151000000000000001", 0, "stop"), &sink, 0);
  ASSERT_TRUE(pump([&] { return !cas_.recordLines("request").empty(); }));
  // Past the signalling client's request time-out (30 s) without waiting for it.
  nktest::g_tickOffset += 31000;
  ASSERT_TRUE(pump([&] { return sink.calls == 1; }));
  EXPECT_EQ(3003, sink.error);
}

TEST_F(SessionCuTest, PlatformUsersGetBothKindsOfNotification) {
  ASSERT_TRUE(start("alice-pw"));
  ASSERT_TRUE(connect());
  EXPECT_EQ(0u, cas_.control("NOTIFY last - <M Type=\"ComNotify\"><C OptID=\"plain\"/></M>").find("OK"));
  EXPECT_EQ(0u, cas_.control("NOTIFYEX last 5 - <M Type=\"ComNotify\"><C OptID=\"ex\"/></M>").find("OK"));
  ASSERT_TRUE(pump([&] { return recorder_.notes.size() == 2; }));
  EXPECT_EQ("<M Type=\"ComNotify\"><C OptID=\"plain\"/></M>", recorder_.notes[0]);
  EXPECT_EQ("<M Type=\"ComNotify\"><C OptID=\"ex\"/></M>", recorder_.notes[1]);
}

TEST_F(SessionCuTest, OtherUsersGetOnlyExtendedNotifications) {
  ASSERT_TRUE(start("alice-pw", {"--set", "register.extension.platform=0"}));
  ASSERT_TRUE(connect());
  EXPECT_EQ(0, session_->platform_user());
  EXPECT_EQ(0u, cas_.control("NOTIFY last - <M><C OptID=\"plain\"/></M>").find("OK"));
  EXPECT_EQ(0u, cas_.control("NOTIFYEX last 6 - <M><C OptID=\"ex\"/></M>").find("OK"));
  EXPECT_EQ(0u, cas_.control("NOTIFY last - <M><C OptID=\"plain2\"/></M>").find("OK"));
  ASSERT_TRUE(pump([&] { return !recorder_.notes.empty(); }));
  pump([] { return false; }, 300);  // time for anything else to arrive
  ASSERT_EQ(1u, recorder_.notes.size());
  EXPECT_EQ("<M><C OptID=\"ex\"/></M>", recorder_.notes[0]);
}

TEST_F(SessionCuTest, RefusedPasswordAnswersWithTheRegistrationCodeMoved) {
  ASSERT_TRUE(start("not-her-password"));
  EXPECT_FALSE(connect());
  EXPECT_EQ(-3302, recorder_.connect_result);
  EXPECT_EQ(gw::SessionState::Failed, session_->state());
}

TEST_F(SessionCuTest, PlatformGoingAwayFailsTheSessionAndItsRequests) {
  ASSERT_TRUE(start("alice-pw", {"--set", "answers=[{\"optid\": \"C_PTZ_StopTurn\", \"mode\": \"silent\"}]"}));
  ASSERT_TRUE(connect());
  Sink sink;
  session_->send_request(gw::make_ptz_turn(session_->origin(), "151000000000000001", 0, "stop"), &sink, 0);
  ASSERT_TRUE(pump([&] { return !cas_.recordLines("request").empty(); }));
  EXPECT_EQ(0u, cas_.control("CLOSE last").find("OK"));
  ASSERT_TRUE(pump([&] { return session_->state() == gw::SessionState::Failed; }));
  EXPECT_LT(recorder_.disconnect, -3000);
  EXPECT_EQ(-1, session_->run());  // the failed session is removed and its requests fail
  // Exactly once: with -1 when the session failed first, or with the library's own code
  // (moved by 3000) when the pass that saw the close polled the request's answer.
  EXPECT_EQ(1, sink.calls);
  EXPECT_TRUE(sink.error == -1 || sink.error < -3000) << sink.error;
}

constexpr std::size_t kMiB = gw::MemoryBudget::MiB;
constexpr std::size_t kSessionBytes = gw::MemoryBudget::kSessionBytes;

// The platform's requests are never taken by a client session: however many come, the
// library keeps none of them, and none is charged even for a moment.
TEST_F(SessionCuTest, PlatformRequestsAreNeitherKeptNorCharged) {
  budget_ = std::make_unique<gw::MemoryBudget>();
  ASSERT_TRUE(start("alice-pw", {}, budget_.get()));
  ASSERT_TRUE(connect());
  budget_->take_peak();
  ASSERT_EQ(0u, cas_.control("INJECT last request_flood {\"size\": 1048576, \"count\": 64}").find("OK"));
  ASSERT_TRUE(pump([&] { return !cas_.recordLines("flooded").empty(); }, 30000));
  EXPECT_EQ(0u, cas_.control("NOTIFY last - <M><C OptID=\"after\"/></M>").find("OK"));
  ASSERT_TRUE(pump([&] { return recorder_.notes.size() == 1; }));
  EXPECT_EQ("<M><C OptID=\"after\"/></M>", recorder_.notes[0]);
  EXPECT_EQ(gw::SessionState::Running, session_->state());
  EXPECT_EQ(kSessionBytes, budget_->charged());
  EXPECT_LT(budget_->take_peak(), kSessionBytes + 64 * 1024);
}

// A body is charged to the page from its header on, while it comes.
TEST_F(SessionCuTest, BodyWithinThePagesShareIsChargedWhileItComes) {
  budget_ = std::make_unique<gw::MemoryBudget>();
  ASSERT_TRUE(start("alice-pw", {}, budget_.get()));
  ASSERT_TRUE(connect());
  // 16 MiB announced, all but its last byte sent.
  ASSERT_EQ(0u, cas_.control("INJECT last held_body").find("OK"));
  ASSERT_TRUE(pump([&] { return budget_->charged() > kSessionBytes + 16 * kMiB; }));
  EXPECT_EQ(gw::SessionState::Running, session_->state());
  session_->close();
  session_->desctroy_i();
  EXPECT_EQ(kSessionBytes, budget_->charged());
}

// Past the page's share a body is refused before it is allocated: the session ends as a
// failed connection does, and what waited on it hears -1.
TEST_F(SessionCuTest, BodyPastThePagesShareEndsTheSessionAndItsRequests) {
  budget_ = std::make_unique<gw::MemoryBudget>(64 * kMiB, 8 * kMiB);
  ASSERT_TRUE(start("alice-pw", {"--set", "answers=[{\"optid\": \"C_PTZ_StopTurn\", \"mode\": \"silent\"}]"},
                    budget_.get()));
  ASSERT_TRUE(connect());
  Sink sink;
  session_->send_request(gw::make_ptz_turn(session_->origin(), "151000000000000001", 0, "stop"), &sink, 0);
  ASSERT_TRUE(pump([&] { return !cas_.recordLines("request").empty(); }));
  ASSERT_EQ(0u, cas_.control("INJECT last held_body").find("OK"));
  ASSERT_TRUE(pump([&] { return session_->state() == gw::SessionState::Failed; }));
  EXPECT_EQ(-3004, recorder_.disconnect);
  EXPECT_EQ(-1, session_->run());
  // Exactly once: -1, or the library's code when a pass polled the answer after the refusal.
  EXPECT_EQ(1, sink.calls);
  EXPECT_TRUE(sink.error == -1 || sink.error == -3004) << sink.error;
  // Nothing of the body: the session and its request's entry in the library, until it goes.
  EXPECT_LT(budget_->charged(), kSessionBytes + 1024);
  session_->desctroy_i();
  EXPECT_EQ(kSessionBytes, budget_->charged());
}

// The signalling client's own log lines, as its callback hands them out.
std::mutex g_nk_lines_lock;
std::vector<std::string> g_nk_lines;
void keep_nk_line(int, const char* text) {
  std::lock_guard<std::mutex> hold(g_nk_lines_lock);
  g_nk_lines.emplace_back(text);
}
bool nk_logged(const std::string& part) {
  std::lock_guard<std::mutex> hold(g_nk_lines_lock);
  for (const std::string& line : g_nk_lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(SessionCuTest, CancelledRequestIsForgottenByTheLibraryAndNeverAnswered) {
  // The platform answers the stop late; the sink that queued it goes before the answer.
  ASSERT_TRUE(start("alice-pw", {"--set", "answers=[{\"optid\": \"C_PTZ_StopTurn\", \"delay_ms\": 400}]"}));
  ASSERT_TRUE(connect());
  NK_SetLogFun(keep_nk_line);
  Sink gone, other;
  ASSERT_EQ(0,
            session_->send_request(gw::make_ptz_turn(session_->origin(), "151000000000000001", 0, "stop"), &gone, 0));
  ASSERT_TRUE(pump([&] { return !cas_.recordLines("request").empty(); }));
  session_->cancel_requests(&gone);
  // The next pass tells the library to forget the transaction.
  ASSERT_TRUE(pump([&] { return nk_logged("llNK_CancelResponse ok: trans="); }));
  // A later request is answered; the cancelled one's answer arrives meanwhile and is dropped.
  ASSERT_EQ(0, session_->send_request(gw::make_ptz_turn(session_->origin(), "151000000000000001", 0, "up"), &other, 0));
  ASSERT_TRUE(pump([&] { return other.calls == 1; }));
  pump([] { return false; }, 700);  // past the late answer's 400 ms
  NK_SetLogFun(nullptr);
  EXPECT_EQ(0, gone.calls);
  EXPECT_EQ(0, other.error);
}

TEST(SessionCuCodes, LibraryFailuresMoveAwayFromTheGatewayCodes) {
  struct {
    int library, gateway;
  } cases[] = {{-302, -3302}, {0, -3000}, {-1, -3001}, {3, 3003}, {4, 3004}, {2, 3002}};
  for (auto c : cases) EXPECT_EQ(c.gateway, gw::map_nk_code(c.library)) << c.library;
}

}  // namespace
