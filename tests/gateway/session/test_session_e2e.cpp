// Sessions through the real HTTP server with the session thread running and a scripted
// back end behind the login: the deferred login reply, the WebSocket, notifications,
// platform queries, handlers whose connection closed, and removal of sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/gateway.h"
#include "gwcommands/builders.h"
#include "gwcommands/readers.h"
#include "scripted_session.h"
#include "test_client.h"

namespace gw {
namespace {

using namespace std::chrono_literals;
using gwtest::Rule;
using gwtest::ScriptedSession;

std::atomic<int> g_alive{0};
std::atomic<int> g_called{0};

// A platform query as the query handlers make it: the request from a builder, the reply
// from a reader.
class QueryHandler : public Handler {
 public:
  QueryHandler(const HandlerContext& context, const std::string& uri, const std::string& token, httpkit::ConnId conn,
               std::string command)
      : Handler(context, uri, token, conn), command_(std::move(command)) {
    ++g_alive;
  }
  ~QueryHandler() override { --g_alive; }
  int start(const RequestParams&) override {
    return queue_request(make_cas_request(command_, "PUIDSets", {{"Count", "10"}}), 0);
  }
  int on_response(int error, PlatformRequest& request, int kind) override {
    ++g_called;
    return Handler::on_response(error, request, kind);
  }
  int make_reply(PlatformRequest& request, int&, std::string& body) override {
    return read_generic_reply(request.response, body);
  }

 private:
  std::string command_;
};

const char kPuidSetsAnswer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\"><C Type=\"C\" OptID=\"C_CAS_QueryPUIDSets\" "
    "SPError=\"0\"><PUIDSets Count=\"1\"><PUID ID=\"P&amp;1\" Name=\"cam\"/></PUIDSets></C></M>";

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

template <class F>
bool wait_for(F cond, std::chrono::milliseconds limit = 30000ms) {  // guards a hang only
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

class SessionE2E : public testing::Test {
 protected:
  void SetUp() override {
    g_alive = 0;
    g_called = 0;
    gateway_ = std::make_unique<Gateway>(0);
    sessions().set_clock([this] { return std::chrono::steady_clock::now() + offset(); });
    sessions().set_session_factory(1, [this](const LoginParams&, std::shared_ptr<Session>& out) {
      auto s = std::make_shared<ScriptedSession>();
      script_(*s);
      std::lock_guard<std::mutex> lock(m_);
      made_.push_back(s);
      out = s;
      return 0;
    });
    for (const char* command : {"C_CAS_QueryPUIDSets", "C_Slow", "C_Silent"}) {
      gateway_->http().add_route(
          std::string("/zenoth/test/") + command,
          [command](const HandlerContext& ctx, const std::string& u, const std::string& t, httpkit::ConnId c) {
            return std::unique_ptr<Handler>(new QueryHandler(ctx, u, t, c, command));
          });
    }
    ASSERT_EQ(0, gateway_->listen("127.0.0.1"));
    port_ = gateway_->http().local_port();
    sessions().open();
    gateway_->http().open();
  }
  void TearDown() override {
    gateway_->stop();
    made_.clear();
    gateway_.reset();
    EXPECT_EQ(0, g_alive.load());
  }
  SessionManager& sessions() { return gateway_->sessions(); }
  std::chrono::steady_clock::duration offset() { return std::chrono::milliseconds(offset_ms_.load()); }
  std::shared_ptr<ScriptedSession> made(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    return i < made_.size() ? made_[i] : nullptr;
  }
  // Sends the login request on `client`; the reply comes when the session has connected.
  void login(gwtest::RawClient& client, const std::string& extra = "") {
    ASSERT_TRUE(client.send_all(get("/zenoth/login?address=10.0.0.1&port=9988&user=u&password=secret" + extra)));
  }
  static std::string ok_login(const std::string& token) { return "{\"msg\": \"OK\",\"token\": \"" + token + "\"}"; }

  std::unique_ptr<Gateway> gateway_;
  int port_ = 0;
  std::atomic<long> offset_ms_{0};
  std::function<void(ScriptedSession&)> script_ = [](ScriptedSession& s) {
    s.connect_passes = 3;
    s.on_command("C_CAS_QueryPUIDSets", Rule{0, 1, 0, false, kPuidSetsAnswer});
    s.on_command("C_Slow", Rule{0, 20, 0, false, kPuidSetsAnswer});
    s.on_command("C_Silent", Rule{0, 0, 0, true, ""});
  };
  std::mutex m_;
  std::vector<std::shared_ptr<ScriptedSession>> made_;
};

TEST_F(SessionE2E, LoginWebSocketNotificationsQueriesAndTheWebSocketsCloseRemovingTheSession) {
  gwtest::RawClient client(port_);
  login(client);
  const std::string reply = client.read_reply();
  auto s = made(0);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(ok_login(s->id()), gwtest::body_of(reply));
  EXPECT_EQ("secret", s->login().password);
  const std::string token = s->id();

  // Before the page's WebSocket is there, a notification has nowhere to go.
  s->push_notification("<M Type=\"Event\" n=\"early\"/>");
  const int seen = s->passes();
  ASSERT_TRUE(wait_for([&] { return s->passes() > seen + 2; }));

  gwtest::RawClient ws(port_);
  ASSERT_TRUE(ws.send_all(gwtest::ws_handshake("/?token=" + token)));
  ASSERT_EQ(0u, gwtest::read_head(ws).find("HTTP/1.1 101"));
  s->push_notification("<M Type=\"Event\" n=\"1\"/>");
  EXPECT_EQ(std::make_pair(1, std::string("<M Type=\"Event\" n=\"1\"/>")), gwtest::ws_read(ws));

  // A platform query: the builder's request reaches the back end, the reader's JSON the page.
  ASSERT_TRUE(client.send_all(get("/zenoth/test/C_CAS_QueryPUIDSets?token=" + token + "&callback=cb")));
  EXPECT_EQ("cb('{\"Count\":\"1\",\"PUID\":[{\"ID\":\"P&1\",\"Name\":\"cam\"}]}')",
            gwtest::body_of(client.read_reply()));
  ASSERT_EQ(1u, s->sent().size());
  EXPECT_EQ("C_CAS_QueryPUIDSets", s->sent()[0].command);

  // A request still waiting when the page goes is answered -1 in the late-reply form.
  gwtest::RawClient waiting(port_);
  ASSERT_TRUE(waiting.send_all(get("/zenoth/test/C_Silent?token=" + token)));
  ASSERT_TRUE(wait_for([&] { return s->sent().size() == 2; }));
  ws.close();
  EXPECT_EQ("{\"errcode\":\"-1\",\"msg\": \"failed\"}", gwtest::body_of(waiting.read_reply()));
  ASSERT_TRUE(wait_for([&] { return sessions().find_session(token) == nullptr; }));
  ASSERT_TRUE(client.send_all(get("/zenoth/test/C_CAS_QueryPUIDSets?token=" + token)));
  EXPECT_EQ("{\"errcode\": -1101,\"msg\": \"err\"}", gwtest::body_of(client.read_reply()));
  EXPECT_TRUE(wait_for([&] { return s->destroyed() == 1; }));
}

TEST_F(SessionE2E, AHandlerWhoseConnectionClosedIsNeverCalledBack) {
  gwtest::RawClient client(port_);
  login(client);
  client.read_reply();
  auto s = made(0);
  ASSERT_NE(nullptr, s);
  {
    gwtest::RawClient asking(port_);
    ASSERT_TRUE(asking.send_all(get("/zenoth/test/C_Slow?token=" + s->id())));
    ASSERT_TRUE(wait_for([&] { return s->sent().size() == 1; }));
  }
  ASSERT_TRUE(wait_for([] { return g_alive.load() == 0; }));
  // Long past the answer's due time: the back end was told to forget it instead.
  ASSERT_TRUE(wait_for([&] { return s->forgotten().size() == 1; }));
  EXPECT_EQ(s->sent()[0].trans_id, s->forgotten()[0]);
  // The session has nothing in flight any more, so its thread sleeps: woken here for
  // passes enough to have delivered the answer.
  const int seen = s->passes();
  ASSERT_TRUE(wait_for([&] {
    sessions().wake();
    return s->passes() > seen + 25;
  }));
  EXPECT_EQ(0, g_called.load());
}

TEST_F(SessionE2E, SessionsWhosePageNeverAttachesGoAfterFifteenSeconds) {
  // The first never connects: its login is still waiting when the session goes.
  script_ = [](ScriptedSession& s) { s.connect_passes = 1 << 30; };
  gwtest::RawClient waiting(port_);
  login(waiting, "&callback=cb");
  ASSERT_TRUE(wait_for([&] { return made(0) && made(0)->passes() == 0 && sessions().find_session(made(0)->id()); }));
  // The second connects and has its reply, but never opens its WebSocket.
  script_ = [](ScriptedSession& s) { s.connect_passes = 0; };
  gwtest::RawClient answered(port_);
  login(answered, "&callback=ok");
  ASSERT_EQ("ok('" + ok_login(made(1)->id()) + "')", gwtest::body_of(answered.read_reply()));
  const std::string first = made(0)->id(), second = made(1)->id();

  offset_ms_ = 14000;
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(nullptr, sessions().find_session(first));
  EXPECT_NE(nullptr, sessions().find_session(second));
  offset_ms_ = 16000;
  EXPECT_TRUE(wait_for([&] { return !sessions().find_session(first) && !sessions().find_session(second); }));
  EXPECT_EQ("cb('{\"errcode\": -1,\"msg\": \"err\"}')", gwtest::body_of(waiting.read_reply()));
  // The login that had its answer gets nothing more on its connection.
  EXPECT_EQ("", answered.read_n(1, 300));
  ASSERT_TRUE(answered.send_all(get("/zenoth/test/C_Silent?token=" + second)));
  EXPECT_EQ("{\"errcode\": -1101,\"msg\": \"err\"}", gwtest::body_of(answered.read_reply()));
}

TEST_F(SessionE2E, ABackEndThatCannotStartAnswersTheLoginWithItsCode) {
  script_ = [](ScriptedSession& s) { s.create_result = -3001; };
  gwtest::RawClient client(port_);
  login(client);
  EXPECT_EQ("{\"errcode\": -3001,\"msg\": \"err\"}", gwtest::body_of(client.read_reply()));
  ASSERT_TRUE(wait_for([&] { return sessions().find_session(made(0)->id()) == nullptr; }));
  // One answer only, although the removal that followed would answer a waiting login.
  EXPECT_EQ("", client.read_n(1, 300));
}

}  // namespace
}  // namespace gw
