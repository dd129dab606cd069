// One session driven pass by pass from the test thread: the connect cycle, sending,
// answers by transaction id, failures, notifications, close and cancel.
#include <gtest/gtest.h>

#include "recorders.h"
#include "scripted_session.h"

namespace gwtest {
namespace {

using gw::SessionState;

// Runs passes until the session is running (the connect cycle takes create + status).
void connect(ScriptedSession& s) {
  for (int i = 0; i < 100 && s.state() != SessionState::Running; ++i) ASSERT_EQ(0, s.run());
  ASSERT_EQ(SessionState::Running, s.state());
}

TEST(Session, QueuedBeforeConnectingAreSentInOrderOnePerPass) {
  ScriptedSession s;
  RecordingHandler handler;
  RecordingSink sink;
  s.set_handler(&handler);
  s.connect_passes = 3;
  s.set_default_rule(Rule{0, 0, 0, false, "<M/>"});
  ASSERT_EQ(0, s.open());
  for (const char* c : {"C_A", "C_B", "C_C"}) ASSERT_EQ(0, s.send_request(command_request(c), &sink, c[2] - 'A'));

  ASSERT_EQ(0, s.run());  // create
  ASSERT_EQ(0, s.run());  // connecting, 3 times "still connecting"
  ASSERT_EQ(0, s.run());
  ASSERT_EQ(0, s.run());
  EXPECT_TRUE(handler.connects().empty());
  EXPECT_TRUE(s.sent().empty());
  ASSERT_EQ(0, s.run());  // connected
  EXPECT_EQ(std::vector<int>{0}, handler.connects());
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, s.run());

  const auto sent = s.sent();
  ASSERT_EQ(3u, sent.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string("C_") + char('A' + i), sent[i].command);
    EXPECT_EQ(i + 1, sent[i].pass);
  }
  const auto got = sink.outcomes();
  ASSERT_EQ(3u, got.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, got[i].error);
    EXPECT_EQ(i, got[i].kind);
    EXPECT_EQ("<M/>", got[i].response);
  }
  EXPECT_TRUE(handler.disconnects().empty());
}

TEST(Session, EachRequestEndsInExactlyOneOutcome) {
  struct Case {
    const char* command;
    Rule rule;
    int error;             // delivered
    std::string response;  // with error 0
    int pass;              // running pass of the delivery; 0: not before close
  };
  const Case cases[] = {
      {"C_Now", {0, 0, 0, false, "<M A=\"1\"/>"}, 0, "<M A=\"1\"/>", 1},
      {"C_Later", {0, 3, 0, false, "late"}, 0, "late", 5},
      // What the library reports past the first NUL is not part of the text.
      {"C_Nul", {0, 0, 0, false, std::string("abc\0junk", 8)}, 0, "abc", 3},
      {"C_NoRoom", {1, 0, 0, false, ""}, 1, "", 4},
      {"C_SendFails", {-3005, 0, 0, false, ""}, -3005, "", 5},
      {"C_RecvFails", {0, 1, -3010, false, ""}, -3010, "", 7},
      {"C_Silent", {0, 0, 0, true, ""}, -1, "", 0},
  };
  ScriptedSession s;
  for (const Case& c : cases) s.on_command(c.command, c.rule);
  s.open();
  connect(s);
  std::vector<RecordingSink> sinks(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    ASSERT_EQ(0, s.send_request(command_request(cases[i].command), &sinks[i], 0));
  std::vector<int> delivered_in(std::size(cases), 0);
  for (int pass = 1; pass <= 12; ++pass) {
    ASSERT_EQ(0, s.run());
    for (size_t i = 0; i < std::size(cases); ++i)
      if (delivered_in[i] == 0 && sinks[i].count() > 0) delivered_in[i] = pass;
  }
  s.close();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    const auto got = sinks[i].outcomes();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(cases[i].error, got[0].error);
    if (cases[i].error == 0) {
      EXPECT_EQ(cases[i].response, got[0].response);
    }
    EXPECT_EQ(cases[i].pass, delivered_in[i]);
  }
  // The refused request was not retried.
  int no_room = 0;
  for (const auto& sent : s.sent()) no_room += sent.command == "C_NoRoom";
  EXPECT_EQ(0, no_room);
}

TEST(Session, ConnectFailuresAreReportedOnceAndFailTheSession) {
  struct Case {
    const char* name;
    int create_result;
    int connect_result;
    int run_result;
    int code;
  };
  const Case cases[] = {
      {"create", -3001, 0, 0, -3001},
      {"connect", 0, -3002, 0, -3002},
      {"run", 0, 0, -3003, -3003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession s;
    RecordingHandler handler;
    RecordingSink sink;
    s.set_handler(&handler);
    s.create_result = c.create_result;
    s.connect_result = c.connect_result;
    s.set_run_result(c.run_result);
    s.open();
    ASSERT_EQ(0, s.send_request(command_request("C_Q"), &sink, 0));
    int ret = 0;
    for (int i = 0; i < 5 && ret == 0; ++i) ret = s.run();
    EXPECT_EQ(-1, ret);
    EXPECT_EQ(SessionState::Failed, s.state());
    EXPECT_EQ(c.code, s.last_error());
    // Only a failure before the connection answers the login.
    const std::vector<int> login_answer{c.run_result == 0 ? c.code : 0};
    EXPECT_EQ(login_answer, handler.connects());
    EXPECT_EQ(std::vector<int>{c.code}, handler.disconnects());
    // A failed session that runs again fails what it still holds with -1.
    EXPECT_EQ(0u, sink.count());
    EXPECT_EQ(-1, s.run());
    ASSERT_EQ(1u, sink.count());
    EXPECT_EQ(-1, sink.outcomes()[0].error);
  }
}

TEST(Session, NotificationsAreDrainedEachPassAndTheirFailureEndsThePassLast) {
  ScriptedSession s;
  RecordingHandler handler;
  RecordingSink sink;
  s.set_handler(&handler);
  s.open();
  connect(s);
  s.push_notification("<M Type=\"Event\" n=\"1\"/>");
  s.push_notification("<M Type=\"Event\" n=\"2\"/>");
  ASSERT_EQ(0, s.run());
  EXPECT_EQ((std::vector<std::string>{"<M Type=\"Event\" n=\"1\"/>", "<M Type=\"Event\" n=\"2\"/>"}),
            handler.notifications());

  s.push_notification("<M n=\"3\"/>");
  s.fail_notifications(-3020);
  s.set_default_rule(Rule{0, 0, 0, false, "ok"});
  ASSERT_EQ(0, s.send_request(command_request("C_Q"), &sink, 0));
  EXPECT_EQ(-1, s.run());
  EXPECT_EQ(3u, handler.notifications().size());
  // The rest of the pass still ran: the request went out and its answer came back.
  ASSERT_EQ(1u, sink.count());
  EXPECT_EQ(0, sink.outcomes()[0].error);
  EXPECT_EQ(std::vector<int>{-3020}, handler.disconnects());
  EXPECT_EQ(-3020, s.last_error());
}

// A platform that floods its session gets a bounded turn per run, in number or in bytes;
// the session asks for the next pass at once while some wait, and not once they are done.
TEST(Session, ARunHandsOnNotificationsUpToItsTurnAndAsksAgainForTheRest) {
  struct Case {
    int count;
    std::size_t size;
    std::vector<std::size_t> per_run;
  };
  const std::size_t big = gw::Session::kTurnNotificationBytes / 2 + 1;
  for (const Case& c : {Case{70, 10, {32, 32, 6}}, Case{5, big, {2, 2, 1}}}) {
    ScriptedSession s;
    RecordingHandler handler;
    s.set_handler(&handler);
    s.open();
    connect(s);
    for (int i = 0; i < c.count; ++i) s.push_notification(std::string(c.size, static_cast<char>('a' + i % 26)));
    std::size_t seen = 0;
    for (std::size_t i = 0; i < c.per_run.size(); ++i) {
      ASSERT_EQ(0, s.run());
      EXPECT_EQ(c.per_run[i], handler.notifications().size() - seen) << c.count << " run " << i;
      seen = handler.notifications().size();
      const bool last = i + 1 == c.per_run.size();
      EXPECT_EQ(!last, s.next_wait().pace == gw::Wait::Pace::Now) << c.count << " run " << i;
    }
    // In the order received.
    const auto got = handler.notifications();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(static_cast<char>('a' + i % 26), got[i][0]);
  }
}

TEST(Session, CloseFailsQueuedAndInFlightOnceAndRefusesNewRequests) {
  ScriptedSession s;
  s.set_default_rule(Rule{0, 0, 0, true, ""});
  s.open();
  connect(s);
  RecordingSink in_flight, queued, late;
  ASSERT_EQ(0, s.send_request(command_request("C_1"), &in_flight, 7));
  ASSERT_EQ(0, s.run());
  ASSERT_EQ(1u, s.sent().size());
  ASSERT_EQ(0, s.send_request(command_request("C_2"), &queued, 8));
  s.close();
  s.close();
  ASSERT_EQ(1u, in_flight.count());
  EXPECT_EQ(-1, in_flight.outcomes()[0].error);
  EXPECT_EQ(7, in_flight.outcomes()[0].kind);
  ASSERT_EQ(1u, queued.count());
  EXPECT_EQ(-1, queued.outcomes()[0].error);
  EXPECT_EQ(-1, s.send_request(command_request("C_3"), &late, 0));
  s.run();
  EXPECT_EQ(0u, late.count());
  EXPECT_EQ(1u, in_flight.count());
}

TEST(Session, CancelledRequestsAreNeverDeliveredAndTheLibraryForgetsThem) {
  ScriptedSession s;
  s.set_default_rule(Rule{0, 2, 0, false, "x"});
  s.open();
  connect(s);
  RecordingSink gone, kept;
  ASSERT_EQ(0, s.send_request(command_request("C_InFlight"), &gone, 0));
  ASSERT_EQ(0, s.send_request(command_request("C_Kept"), &kept, 0));
  ASSERT_EQ(0, s.run());  // C_InFlight sent
  ASSERT_EQ(0, s.send_request(command_request("C_Queued"), &gone, 0));
  s.cancel_requests(&gone);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(0, s.run());
  EXPECT_EQ(0u, gone.count());
  ASSERT_EQ(1u, kept.count());
  EXPECT_EQ(0, kept.outcomes()[0].error);
  const auto sent = s.sent();
  ASSERT_EQ(2u, sent.size());  // the queued one never left
  EXPECT_EQ(std::vector<std::uint32_t>{sent[0].trans_id}, s.forgotten());
  s.close();
  EXPECT_EQ(0u, gone.count());
}

// Cancels all of its requests from inside its first delivery, as an owner that gives up
// on the first answer does.
class CancellingSink : public gw::VyCmdRspSink {
 public:
  explicit CancellingSink(gw::Session& s) : s_(s) {}
  int on_response(int, gw::PlatformRequest&, int) override {
    ++calls;
    s_.cancel_requests(this);
    return 0;
  }
  int calls = 0;

 private:
  gw::Session& s_;
};

TEST(Session, ASinkCancellingInsideItsDeliveryHearsNothingMore) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "answers");
    ScriptedSession s;
    s.set_default_rule(Rule{0, by_close ? 0 : 2, 0, by_close, "x"});
    s.open();
    connect(s);
    CancellingSink sink(s);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, s.send_request(command_request("C_Q"), &sink, i));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, s.run());  // all three in flight, answered together when due
    if (by_close) {
      EXPECT_EQ(0, sink.calls);
      s.close();
    } else {
      for (int i = 0; i < 4; ++i) ASSERT_EQ(0, s.run());
    }
    EXPECT_EQ(1, sink.calls);
  }
}

}  // namespace
}  // namespace gwtest
