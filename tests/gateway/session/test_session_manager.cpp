// The session manager's passes driven from the test thread with its own clock: removal of
// failed sessions and of sessions whose page never attached its WebSocket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "recorders.h"
#include "scripted_session.h"
#include "session/session_manager.h"

namespace gwtest {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    manager_.set_clock([this] { return base_ + offset_; });
  }
  std::shared_ptr<ScriptedSession> add(Rule rule = Rule{}) {
    auto s = std::make_shared<ScriptedSession>();
    s->set_default_rule(rule);
    s->open();
    manager_.add_session(s);
    return s;
  }
  // One pass; the pause it chose.
  int pass() {
    int sleep_ms = -1;
    EXPECT_EQ(0, manager_.run(sleep_ms));
    return sleep_ms;
  }

  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration offset_{};
  RecordingListener listener_;
  gw::SessionManager manager_{listener_};
};

TEST_F(ManagerTest, SessionsWithoutWebSocketGoAfterFifteenSeconds) {
  auto lone = add(Rule{0, 0, 0, true, ""});
  auto attached = add();
  pass();
  pass();
  ASSERT_EQ(gw::SessionState::Running, lone->state());
  RecordingSink sink;
  ASSERT_EQ(0, lone->send_request(command_request("C_Silent"), &sink, 0));
  pass();
  ASSERT_EQ(1u, lone->sent().size());
  manager_.attach_websocket(attached->id());

  offset_ = 15s;
  pass();
  EXPECT_EQ(lone, manager_.find_session(lone->id()));
  offset_ = 15s + 1ms;
  pass();
  EXPECT_EQ(nullptr, manager_.find_session(lone->id()));
  EXPECT_EQ(attached, manager_.find_session(attached->id()));
  // Closed at once: its request failed, and it takes no more.
  ASSERT_EQ(1u, sink.count());
  EXPECT_EQ(-1, sink.outcomes()[0].error);
  EXPECT_EQ(-1, lone->send_request(command_request("C_Late"), &sink, 0));
  // Its library instance goes on the session thread's next pass, not before.
  EXPECT_EQ(0, lone->destroyed());
  const int passes = lone->passes();
  pass();
  EXPECT_EQ(1, lone->destroyed());
  EXPECT_EQ(passes, lone->passes());  // never run again

  offset_ = 1h;
  pass();
  EXPECT_EQ(attached, manager_.find_session(attached->id()));
}

// The thread sleeps as long as nothing needs it: the slow tick when no session needs
// more, at once while requests wait to be sent (one per pass), the short interval while a
// session can only be asked again (this back end has no socket to wait on), and never past
// a session's attach limit.
TEST_F(ManagerTest, ThePauseFollowsWhatTheSessionsWait) {
  EXPECT_EQ(1000, pass());  // no session
  auto s = add(Rule{0, 0, 0, true, ""});
  EXPECT_EQ(10, pass());    // created, connecting
  EXPECT_EQ(1000, pass());  // running, nothing in flight
  RecordingSink sink;
  ASSERT_EQ(0, s->send_request(command_request("C_A"), &sink, 0));
  ASSERT_EQ(0, s->send_request(command_request("C_B"), &sink, 0));
  EXPECT_EQ(0, pass());   // one sent, one waits
  EXPECT_EQ(10, pass());  // both in flight: polled again soon
  EXPECT_EQ(2u, s->sent().size());

  manager_.set_intervals(25ms, 1h);
  EXPECT_EQ(25, pass());
  s->cancel_requests(&sink);
  pass();  // the library forgets them
  offset_ = 14s;
  EXPECT_EQ(1001, pass());  // the attach limit's pass: just past 15 s after the login
  manager_.attach_websocket(s->id());
  EXPECT_EQ(3600000, pass());
}

TEST_F(ManagerTest, FailedSessionIsRemovedInThePassItFails) {
  auto s = std::make_shared<ScriptedSession>();
  s->create_result = -3001;
  RecordingSink sink;
  ASSERT_EQ(0, s->send_request(command_request("C_Q"), &sink, 3));
  s->open();
  manager_.add_session(s);
  pass();
  EXPECT_EQ(nullptr, manager_.find_session(s->id()));
  ASSERT_EQ(1u, sink.count());
  EXPECT_EQ(-1, sink.outcomes()[0].error);
  EXPECT_EQ(3, sink.outcomes()[0].kind);
  EXPECT_EQ(-3001, s->last_error());
}

// The page's WebSocket gets every notification as UTF-8: a document that declares gb2312
// re-encoded from GBK, a stray byte shown as U+FFFD, a UTF-8 document as it came.
TEST_F(ManagerTest, NotificationsReachThePageAsUtf8) {
  auto s = add();
  const std::string gbk = "<?xml version=\"1.0\" encoding=\"GB2312\"?><M n=\"\xB0\xA1\"/>";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"GB2312\"?><M n=\"\xE5\x95\x8A\"/>";
  const struct {
    std::string sent, heard;
  } cases[] = {
      {"<M Type=\"Event\" n=\"\xE5\x95\x8A\"/>", "<M Type=\"Event\" n=\"\xE5\x95\x8A\"/>"},
      {gbk, utf8},
      {"<M n=\"a\xFF\xE5\x95\"/>", "<M n=\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"/>"},
  };
  for (int i = 0; i < 100 && s->state() != gw::SessionState::Running; ++i) pass();
  for (const auto& c : cases) s->push_notification(c.sent);
  pass();
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back("text " + s->id() + " " + c.heard);
  std::vector<std::string> texts;
  for (const std::string& h : listener_.heard())
    if (h.rfind("text ", 0) == 0) texts.push_back(h);
  EXPECT_EQ(want, texts);
}

// A platform that sends notifications faster than its page takes them: while a run left
// some with the back end, the manager does not report the socket ready (the back end
// would read more), yet runs the session pass after pass until they are all taken.
TEST_F(ManagerTest, ASocketIsNotReportedReadyWhileNotificationsWait) {
  auto s = std::make_shared<ScriptedSession>();
  const int fd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // readable throughout
  ASSERT_GE(fd, 0);
  s->socket_fd = fd;
  s->open();
  manager_.add_session(s);
  for (int i = 0; i < 100 && s->state() != gw::SessionState::Running; ++i) pass();
  pass();  // its socket is in the set
  const int turn = gw::Session::kTurnNotifications;
  for (int i = 0; i < 3 * turn + 1; ++i) s->push_notification("<M n=\"" + std::to_string(i) + "\"/>");
  const int before = s->readiness_reports();
  auto texts = [&] {
    int n = 0;
    for (const std::string& h : listener_.heard()) n += h.rfind("text ", 0) == 0;
    return n;
  };
  for (int run = 1; run <= 4; ++run) {
    EXPECT_EQ(run < 4, pass() == 0) << run;  // at once again while some wait
    EXPECT_EQ(std::min(run * turn, 3 * turn + 1), texts()) << run;
    // Reported before the first run only, when nothing waited yet.
    EXPECT_EQ(before + 1, s->readiness_reports()) << run;
  }
  pass();  // all taken: the ready socket is reported again
  EXPECT_EQ(before + 2, s->readiness_reports());
  manager_.remove_session(s->id());
  pass();
  ::close(fd);
}

TEST_F(ManagerTest, RemovalOfAnUnknownIdOnlyLogs) {
  auto s = add();
  manager_.remove_session("0123456789abcdef0123456789abcdef");
  manager_.remove_session("");
  EXPECT_EQ(s, manager_.find_session(s->id()));
  EXPECT_TRUE(listener_.heard().empty());
  manager_.remove_session(s->id());
  manager_.remove_session(s->id());
  EXPECT_EQ(nullptr, manager_.find_session(s->id()));
  // Told once: the login still waiting gets the refusal, then the page's side ends it.
  const std::vector<std::string> told = {"login " + s->id() + " {\"errcode\": -1,\"msg\": \"err\"}", "end " + s->id()};
  EXPECT_EQ(told, listener_.heard());
}

// Logins as the login route makes them: the manager's checks, then the session entered.
class CapsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    manager_.set_session_factory(1, [this](const gw::LoginParams&, std::shared_ptr<gw::Session>& out) {
      ++made_;
      out = make_();
      return 0;
    });
  }
  // 0 with the session's id, or the refusal.
  std::pair<int, std::string> login(const std::string& address, int port, const std::string& requester = "") {
    gw::LoginParams params;
    params.address = address;
    params.port = port;
    params.requester = requester;
    std::shared_ptr<gw::Session> s;
    const int ret = manager_.create_session(params, s);
    if (ret != 0) return {ret, ""};
    s->set_login(params);
    s->open();
    manager_.add_session(s);
    return {ret, s->id()};
  }
  int made_ = 0;
  std::function<std::shared_ptr<gw::Session>()> make_ = [] { return std::make_shared<ScriptedSession>(); };
};

// Logins past a platform's share are refused with -1 before any session is made, and the
// platform is its host's address: other ports and other spellings of one address count
// together. The share is each requester's own: another page still logs in to that host. A
// session that goes makes room again.
TEST_F(CapsTest, PlatformShareCountsTheHostWhateverItsSpellingOrPort) {
  const char* spellings[] = {"127.0.0.1", "127.1", "0x7f000001", "2130706433", "0177.0.0.1"};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < gw::SessionManager::kMaxPlatformSessions; ++i) {
    auto [ret, id] = login(spellings[i % 5], 9000 + static_cast<int>(i % 4));
    ASSERT_EQ(0, ret) << i;  // the last one accepted at i = 63
    ids.push_back(id);
  }
  const int before = made_;
  for (const char* spelling : spellings) EXPECT_EQ(-1, login(spelling, 9999).first) << spelling;
  EXPECT_EQ(before, made_);
  EXPECT_EQ(0, login("127.0.0.2", 9000).first);  // another host
  EXPECT_EQ(0, login("127.1", 9000, "https://user.example").first) << "another requester";
  manager_.remove_session(ids.front());
  EXPECT_EQ(0, login("127.1", 1).first);
  EXPECT_EQ(-1, login("127.0.0.1", 1).first);
}

// One requester (a page's origin, the opaque origins together, the loads without an origin
// together) holds at most a quarter of the sessions, whether they are still connecting,
// waiting for their WebSocket or attached; another page still logs in, and a local program
// is held to the total alone. Places come back when sessions go, their attach limit
// passed included.
TEST_F(CapsTest, RequesterShareLeavesRoomForOtherPages) {
  const std::string hostile = "https://hostile.example";
  ASSERT_EQ(gw::SessionManager::kMaxRequesterSessions, gw::SessionManager::kMaxSessions / 4);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < gw::SessionManager::kMaxRequesterSessions; ++i) {
    // Hosts of its own, none past the platform share.
    auto [ret, id] = login("10.0." + std::to_string(i / 16) + ".1", 9988, hostile);
    ASSERT_EQ(0, ret) << i;
    ids.push_back(id);
    if (i % 2 == 0) manager_.attach_websocket(id);
  }
  EXPECT_EQ(-1, login("10.9.9.9", 1, hostile).first);
  for (const char* other : {"http://user.example:8080", "null", "cross-site"}) {
    EXPECT_EQ(0, login("10.9.9.9", 1, other).first) << other;
  }
  for (int i = 0; i < 65; ++i) ASSERT_EQ(0, login("10.8.0." + std::to_string(i / 60 + 1), 1).first) << i;

  manager_.remove_session(ids[0]);  // attached, its WebSocket closed
  EXPECT_EQ(0, login("10.9.9.9", 1, hostile).first);
  EXPECT_EQ(-1, login("10.9.9.9", 1, hostile).first);
  // Those that never attached their WebSocket go after the limit, with their places.
  pass();
  offset_ = gw::SessionManager::kAttachLimit + 1s;
  pass();
  std::size_t taken = 0;
  while (taken <= gw::SessionManager::kMaxRequesterSessions && login("10.9.9.9", 1, hostile).first == 0) ++taken;
  EXPECT_EQ(33u, taken) << "the 31 attached stay; 32 never attached and the one after the removal went";
}

// At a full total, a requester below an even share is let in: the newest session of the
// requester holding most (of those holding as much, the first by key) ends as a failed one
// does, its login told -1 and its page's side ended. One at an even share or above is
// refused with -1, before any session is made.
TEST_F(CapsTest, AFullTotalMakesRoomForARequesterBelowAnEvenShare) {
  // Four pages of 60 sessions and a local program of 16 fill the 256.
  std::map<std::string, std::vector<std::string>> ids;
  for (std::size_t i = 0; i < gw::SessionManager::kMaxSessions; ++i) {
    const std::string requester = i < 4 * 60 ? "http://page" + std::to_string(i % 4) + ".example" : "";
    auto [ret, id] = login("10.1." + std::to_string(i / 60) + ".1", 1, requester);
    ASSERT_EQ(0, ret) << i;
    ids[requester].push_back(id);
  }
  const std::vector<std::string> heard_before = listener_.heard();
  // page9: 0 of 256 among 6 holders.
  EXPECT_EQ(0, login("10.2.0.1", 1, "http://page9.example").first);
  const std::string gone = ids["http://page0.example"].back();
  EXPECT_EQ(nullptr, manager_.find_session(gone)) << "page0's newest went";
  EXPECT_NE(nullptr, manager_.find_session(ids["http://page0.example"].front()));
  const std::vector<std::string> heard = listener_.heard();
  const std::vector<std::string> told(heard.begin() + static_cast<long>(heard_before.size()), heard.end());
  EXPECT_EQ(told, (std::vector<std::string>{"login " + gone + " {\"errcode\": -1,\"msg\": \"err\"}", "end " + gone}));
  // The local program: 16 is below an even share too; page1 now holds most, page0 having given one.
  EXPECT_EQ(0, login("10.2.0.1", 1).first);
  EXPECT_EQ(nullptr, manager_.find_session(ids["http://page1.example"].back()));
  // page2 holds 60, past an even share of 256 among 6: refused, and nothing made.
  const int before = made_;
  EXPECT_EQ(-1, login("10.2.0.1", 1, "http://page2.example").first);
  EXPECT_EQ(before, made_);
  EXPECT_NE(nullptr, manager_.find_session(ids["http://page3.example"].back()));
  // page9 takes what it is let: while below an even share (256 / 6, 42.7), no more.
  int taken = 1;
  while (login("10.2." + std::to_string(taken / 60) + ".9", 1, "http://page9.example").first == 0) ++taken;
  EXPECT_EQ(43, taken);
  // A place freed is taken without ending anyone's.
  manager_.remove_session(ids["http://page2.example"].front());
  const std::vector<std::string> heard_after = listener_.heard();
  EXPECT_EQ(0, login("10.2.0.1", 1, "http://page2.example").first);
  EXPECT_EQ(heard_after, listener_.heard());
}

// A back end whose socket is the given one.
class SocketSession : public ScriptedSession {
 public:
  explicit SocketSession(int fd) : fd_(fd) {}
  gw::Wait wait_i() override { return gw::Wait::socket(fd_, POLLIN); }

 private:
  int fd_;
};

// A name that only a name server knows counts as itself until its session connects; from
// then on it counts on the host its socket reached, and the name's place is free again.
TEST_F(CapsTest, ANamedPlatformCountsOnTheAddressItsSessionReached) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 4));
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  const std::string page;  // a local program: no share of sessions of its own to reach first
  make_ = [client] { return std::make_shared<SocketSession>(client); };
  for (std::size_t i = 0; i < gw::SessionManager::kMaxPlatformSessions; ++i) {
    ASSERT_EQ(0, login("platform.invalid", 9988, page).first) << i;
  }
  make_ = [] { return std::make_shared<ScriptedSession>(); };
  EXPECT_EQ(-1, login("platform.invalid", 9988, page).first) << "the name at its share";
  gw::LoginParams probe;
  probe.address = "127.0.0.1";
  probe.requester = page;
  std::shared_ptr<gw::Session> unused;
  EXPECT_EQ(0, manager_.create_session(probe, unused)) << "none on the address yet";
  pass();
  EXPECT_EQ(-1, manager_.create_session(probe, unused)) << "64 on the address";
  EXPECT_EQ(0, login("platform.invalid", 9988, page).first) << "the name's places went with them";
  ::close(client);
  ::close(listener);
}

// A session is charged to the page that asked before it is made: a page at its share of
// the memory total is refused with -1 and nothing is made, another page still logs in, and
// a session that goes gives its room back.
TEST(SessionManager, SessionsAreChargedToTheirPageBeforeTheyAreMade) {
  // Declared first: it outlives the sessions charged to it.
  gw::MemoryBudget budget(8 * gw::MemoryBudget::kSessionBytes, 2 * gw::MemoryBudget::kSessionBytes);
  RecordingListener listener;
  gw::SessionManager manager_(listener);
  manager_.set_budget(&budget);
  int made = 0;
  manager_.set_session_factory(1, [&](const gw::LoginParams&, std::shared_ptr<gw::Session>& out) {
    ++made;
    out = std::make_shared<ScriptedSession>();
    return 0;
  });
  auto login = [&](const std::string& requester) {
    gw::LoginParams params;
    params.address = "10.0.0." + std::to_string(made);
    params.requester = requester;
    std::shared_ptr<gw::Session> s;
    const int ret = manager_.create_session(params, s);
    if (ret != 0) return std::make_pair(ret, std::string());
    s->set_login(params);
    s->open();
    manager_.add_session(s);
    return std::make_pair(ret, s->id());
  };
  const std::string first = login("https://hostile.example").second;
  EXPECT_EQ(0, login("https://hostile.example").first);
  EXPECT_EQ(-1, login("https://hostile.example").first);
  EXPECT_EQ(2, made) << "refused before it was made";
  EXPECT_EQ(0, login("https://user.example").first);
  EXPECT_EQ(budget.held(), 3 * gw::MemoryBudget::kSessionBytes);
  manager_.remove_session(first);
  int sleep_ms = 0;
  manager_.run(sleep_ms);  // the removed session's back end goes on the session thread, its charge with it
  EXPECT_EQ(0, login("https://hostile.example").first);
}

TEST(SessionManager, ShutDownClosesTheSessionsLeft) {
  auto s = std::make_shared<ScriptedSession>();
  s->set_default_rule(Rule{0, 0, 0, true, ""});
  RecordingSink sink;
  RecordingListener listener;
  {
    gw::SessionManager manager(listener);
    s->open();
    manager.add_session(s);
    int sleep_ms = 0;
    for (int i = 0; i < 3; ++i) manager.run(sleep_ms);
    ASSERT_EQ(0, s->send_request(command_request("C_Q"), &sink, 0));
    manager.run(sleep_ms);
    ASSERT_EQ(1u, s->sent().size());
  }
  ASSERT_EQ(1u, sink.count());
  EXPECT_EQ(-1, sink.outcomes()[0].error);
  EXPECT_EQ(1, s->destroyed());
}

}  // namespace
}  // namespace gwtest
